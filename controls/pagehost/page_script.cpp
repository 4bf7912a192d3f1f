/*
 * Gives a hosted page its side of the bridge to native controls, as a JavaScript string. The
 * script finds object elements by scanning and by watching the document, asks the host over the
 * web channel to create a control for each clsid, and puts the members the answer lists on the
 * element. Calls then go out by handle and settle a Promise, while events come back by handle and
 * name to the connected listeners. Requests made before the channel opens are queued. A map from
 * handle to element serves both events and placement, checked on each animation frame.
 */
#include "controls/pagehost/page_script.h"

namespace zarvelin::pagehost {

// Every <object classid="clsid:..."> of the document, also one inserted
// later, asks the host for its control. The element then carries:
//   controlReady         a Promise: resolves once the control exists,
//                        rejects with the host's reason
//   el.Name(args...)     a method: a Promise of its result
//   el.Name              reading a property: a Promise of its value;
//                        assigning puts it (in call order)
//   el.get(name), el.put(name, value)   the same, as Promises
//   el.OnEvent.connect(fn)              events, one-way
// Bytes cross as Uint8Array.
QString PageHostScript() {
  // The raw literal ends at its JS delimiter, so quotes and backslashes need no escaping. Order
  // matters inside: the event signal is connected before the queued creations run, so events of
  // new controls find a handler, and equip runs before the promise resolves, so a page that
  // awaited it finds the members. place() sends a rectangle only when its key text changed: after
  // a 100 pixel scroll, top 150 becomes 50 and one message goes out. Base64 works in pieces of
  // 0x8000 bytes to bound apply's argument list. Listeners are called from a copied list, so one
  // may disconnect itself meanwhile.
  return QStringLiteral(R"JS(
(function () {
  'use strict';
  if (window.top !== window || window.__zarvelinPageHost) return;
  window.__zarvelinPageHost = true;
  const documentToken = Math.random().toString(36).slice(2) + Date.now().toString(36);
  const byHandle = new Map();
  let host = null;
  const waiting = [];

  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }
  function toWire(v) {
    if (v instanceof ArrayBuffer) v = new Uint8Array(v);
    if (ArrayBuffer.isView(v))
      return {'$bytes': toBase64(new Uint8Array(v.buffer, v.byteOffset, v.byteLength))};
    return v === undefined ? null : v;
  }
  function fromWire(v) {
    if (v && typeof v === 'object' && typeof v['$bytes'] === 'string') return fromBase64(v['$bytes']);
    return v;
  }

  function call(handle, name, kind, args) {
    return new Promise(function (resolve, reject) {
      host.invoke(handle, name, kind, args.map(toWire), function (answer) {
        if (answer && answer.ok) resolve(fromWire(answer.value));
        else reject(new Error(answer ? answer.error : 'no answer'));
      });
    });
  }

  function equip(el, answer) {
    const handle = answer.handle;
    const state = {el: el, last: '', events: new Map()};
    byHandle.set(handle, state);
    for (const m of answer.members) {
      if (m.method) {
        el[m.name] = function () { return call(handle, m.name, 'call', Array.from(arguments)); };
      } else {
        Object.defineProperty(el, m.name, {
          configurable: true,
          get: function () { return call(handle, m.name, 'get', []); },
          set: function (v) { call(handle, m.name, 'put', [v]).catch(function () {}); }
        });
      }
    }
    el.get = function (name) { return call(handle, name, 'get', []); };
    el.put = function (name, value) { return call(handle, name, 'put', [value]); };
    for (const name of answer.events) {
      const listeners = [];
      state.events.set(name, listeners);
      el[name] = {
        connect: function (fn) { listeners.push(fn); },
        disconnect: function (fn) { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); }
      };
    }
  }

  function adopt(el) {
    if (el.__zarvelin) return;
    const m = /^\s*clsid:(.*)$/i.exec(el.getAttribute('classid') || '');
    if (!m) return;
    el.__zarvelin = true;
    let settle;
    el.__zarvelinReady = new Promise(function (resolve, reject) { settle = {resolve, reject}; });
    // A page that does not wait for it gets no unhandled-rejection noise.
    el.__zarvelinReady.catch(function () {});
    whenHost(function () {
      host.create(documentToken, m[1], el.id || '', function (answer) {
        if (!answer || !answer.ok) {
          settle.reject(new Error(answer ? answer.error : 'no answer'));
          return;
        }
        equip(el, answer);
        place();
        settle.resolve(el);
      });
    });
  }

  function scan(root) {
    if (root.nodeType !== 1) return;
    if (root.tagName === 'OBJECT') adopt(root);
    for (const el of root.getElementsByTagName('object')) adopt(el);
  }

  function place() {
    for (const [handle, state] of byHandle) {
      const el = state.el;
      const r = el.getBoundingClientRect();
      const shown = el.isConnected && r.width > 0 && r.height > 0 &&
                    getComputedStyle(el).visibility !== 'hidden';
      const key = [r.left, r.top, r.width, r.height, shown].join(' ');
      if (key === state.last) continue;
      state.last = key;
      host.place(handle, r.left, r.top, r.width, r.height, shown);
    }
  }
  function placeLoop() {
    if (host) place();
    requestAnimationFrame(placeLoop);
  }

  function whenHost(fn) { if (host) fn(); else waiting.push(fn); }

  // An element just inserted has its promise at once, before the document's
  // observer sees it.
  Object.defineProperty(HTMLObjectElement.prototype, 'controlReady', {
    configurable: true,
    get: function () { adopt(this); return this.__zarvelinReady; }
  });

  function start() {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      host = channel.objects.zarvelinHost;
      host.hello(documentToken);
      host.controlEvent.connect(function (handle, name, args) {
        const state = byHandle.get(handle);
        const listeners = state && state.events.get(name);
        if (!listeners) return;
        const values = args.map(fromWire);
        for (const fn of listeners.slice()) {
          try { fn.apply(state.el, values); } catch (e) { console.error(e); }
        }
      });
      for (const fn of waiting.splice(0)) fn();
    });
    new MutationObserver(function (records) {
      for (const r of records) for (const n of r.addedNodes) scan(n);
      if (host) place();
    }).observe(document, {childList: true, subtree: true, attributes: true});
    addEventListener('scroll', function () { if (host) place(); }, true);
    addEventListener('resize', function () { if (host) place(); });
    requestAnimationFrame(placeLoop);
    scan(document.documentElement || document);
    document.addEventListener('DOMContentLoaded', function () { scan(document.documentElement); });
  }
  start();
})();
)JS");
}

} // namespace zarvelin::pagehost
