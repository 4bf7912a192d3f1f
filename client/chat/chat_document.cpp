/*
 * Keeps a chat page as a small tree of elements and text, and writes it back as markup, plain text
 * or HTML adapted to Qt's text browser. Incoming HTML is parsed into a detached node first, and
 * the result is then moved under the body or under an element found by id. Edits report through
 * Changed, which calls the listener. For cheap updates, the caller renders, calls MarkRendered,
 * and after pure appends asks RenderAppended for the new tail alone; trimming old fragments clears
 * onlyAppended_, because the mark then no longer fits the body.
 */
#include "client/chat/chat_document.h"

#include "client/chat/chat_html.h"

#include <QHash>
#include <algorithm>
#include <vector>

namespace zarvelin {

// One element, one run of text, or the body, which is neither text nor tagged. Children sit on the
// heap, so a Node pointer stays valid when its parent's list grows.
struct ChatDocument::Node {
  bool IsText = false;
  QString Tag; // lower-case; empty for text and for the body
  QList<QPair<QString, QString>> Attrs;
  QString Text;
  std::vector<std::unique_ptr<Node>> Children;

  // Compares names exactly, so callers pass lower case, as the parser stores them. The pointer
  // returned is good only until Attrs changes.
  const QString *Attr(const QString &name) const {
    for (const auto &a : Attrs) {
      if (a.first == name) {
        return &a.second;
      }
    }
    return nullptr;
  }
  void SetAttr(const QString &name, const QString &value) {
    for (auto &a : Attrs) {
      if (a.first == name) {
        a.second = value;
        return;
      }
    }
    Attrs.append({name, value});
  }
};

using Node = ChatDocument::Node;

namespace {

constexpr QChar kNbsp(0x00A0);
// Limits the parser's stack of open elements, root included: 63 elements can be open in one parse,
// and a further one is added but gets no children.
constexpr size_t kMaxDepth = 64;

// These have no content and no end tag: the parser does not open them, the writers do not close
// them and SetInnerHtml refuses them.
bool IsVoidTag(const QString &tag) {
  static const QStringList tags = {"area",  "base", "br",   "col",   "embed",  "hr",    "img",
                                   "input", "link", "meta", "param", "source", "track", "wbr"};
  return tags.contains(tag);
}

// Decides where plain text gets line breaks and how RenderAppended describes the seam. Cells are
// not listed, so the texts of one row run together.
bool IsBlockTag(const QString &tag) {
  static const QStringList tags = {"div", "p",  "table", "tr", "li", "ul",  "ol",         "h1",
                                   "h2",  "h3", "h4",    "h5", "h6", "pre", "blockquote", "center"};
  return tags.contains(tag);
}

bool IsAsciiLetter(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool IsNameChar(QChar c) {
  return IsAsciiLetter(c) || (c >= u'0' && c <= u'9');
}
bool IsSpace(QChar c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// Decodes the entities we know; anything else stays as written.
QString DecodeEntities(QStringView s) {
  if (!s.contains(u'&')) {
    return s.toString();
  }
  static const QHash<QString, QChar> named = {{"lt", u'<'},   {"gt", u'>'},    {"amp", u'&'},
                                              {"quot", u'"'}, {"apos", u'\''}, {"nbsp", kNbsp}};
  QString out;
  out.reserve(s.size());
  qsizetype i = 0;
  while (i < s.size()) {
    if (s[i] != u'&') {
      out += s[i++];
      continue;
    }
    qsizetype semi = s.indexOf(u';', i + 1);
    // A semicolon further off than 10 characters belongs to other text. The longest decimal code,
    // &#1114111;, has it 9 places on.
    if (semi < 0 || semi - i > 10) {
      out += s[i++];
      continue;
    }
    QStringView name = s.mid(i + 1, semi - i - 1);
    if (name.startsWith(u'#')) {
      bool ok = false;
      // "&#x41;" gives the name "#x41", whose "41" is read in base 16; "&#65;" skips only the "#"
      // and is read in base 10. Both yield "A".
      uint code = name.size() > 1 && (name[1] == u'x' || name[1] == u'X')
                      ? name.mid(2).toUInt(&ok, 16)
                      : name.mid(1).toUInt(&ok, 10);
      // Zero, surrogates and values beyond Unicode are refused and stay as written. Codes above
      // 0xFFFF become two QChars, hence fromUcs4.
      if (ok && code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
        char32_t c = code;
        out += QString::fromUcs4(&c, 1);
        i = semi + 1;
        continue;
      }
    } else if (auto it = named.find(name.toString()); it != named.end()) {
      out += it.value();
      i = semi + 1;
      continue;
    }
    // Only the ampersand is copied here; the scan goes on right behind it, so an unknown "&foo;"
    // comes out unchanged.
    out += s[i++];
  }
  return out;
}

void AppendText(Node *parent, const QString &text) {
  if (text.isEmpty()) {
    return;
  }
  // Joins neighbouring pieces: "a < b" reaches this as "a ", "<" and " b" and ends up as one text
  // node.
  if (!parent->Children.empty() && parent->Children.back()->IsText) {
    parent->Children.back()->Text += text;
    return;
  }
  auto node = std::make_unique<Node>();
  node->IsText = true;
  node->Text = text;
  parent->Children.push_back(std::move(node));
}

// Parses `html` and appends its nodes to `root`'s children.
void ParseInto(Node *root, QStringView html) {
  // The path from the root to the innermost open element. Entry 0 is never removed, so open.back()
  // always exists.
  std::vector<Node *> open{root};
  const qsizetype n = html.size();
  qsizetype i = 0;
  while (i < n) {
    if (html[i] != u'<') {
      qsizetype next = html.indexOf(u'<', i);
      if (next < 0) {
        next = n;
      }
      AppendText(open.back(), DecodeEntities(html.mid(i, next - i)));
      i = next;
      continue;
    }
    QStringView rest = html.mid(i);
    // Must be tested before the general "<!" case, which stops at the first ">", and a comment may
    // contain one. An unfinished comment swallows the rest of the input.
    if (rest.startsWith(u"<!--")) {
      qsizetype end = html.indexOf(u"-->", i + 4);
      i = end < 0 ? n : end + 3;
      continue;
    }
    if (rest.startsWith(u"<!") || rest.startsWith(u"<?")) {
      qsizetype end = html.indexOf(u'>', i);
      i = end < 0 ? n : end + 1;
      continue;
    }
    if (rest.startsWith(u"</")) {
      qsizetype j = i + 2;
      while (j < n && IsNameChar(html[j])) {
        ++j;
      }
      QString tag = html.mid(i + 2, j - i - 2).toString().toLower();
      qsizetype end = html.indexOf(u'>', j);
      i = end < 0 ? n : end + 1;
      // Looks from the innermost element outwards and closes everything inside the match: with div
      // and b open, "</div>" closes both. An end tag that matches nothing is dropped.
      for (size_t k = open.size() - 1; k > 0; --k) {
        if (open[k]->Tag == tag) {
          open.resize(k);
          break;
        }
      }
      continue;
    }
    // A "<" that starts no tag is ordinary text, as in "1 < 2" or "<3".
    if (i + 1 >= n || !IsAsciiLetter(html[i + 1])) {
      AppendText(open.back(), QStringLiteral("<"));
      ++i;
      continue;
    }
    // A start tag.
    qsizetype j = i + 1;
    while (j < n && IsNameChar(html[j])) {
      ++j;
    }
    auto element = std::make_unique<Node>();
    element->Tag = html.mid(i + 1, j - i - 1).toString().toLower();
    bool selfClosing = false;
    // Reads one attribute per turn, and every path either moves j on or leaves the loop, so it
    // ends on any input. A tag cut off by the end of the input still yields its element.
    while (j < n) {
      while (j < n && IsSpace(html[j])) {
        ++j;
      }
      if (j >= n) {
        break;
      }
      if (html[j] == u'>') {
        ++j;
        break;
      }
      // Only "/" directly before ">" closes the element; a slash elsewhere between attributes is
      // skipped.
      if (html[j] == u'/') {
        ++j;
        if (j < n && html[j] == u'>') {
          selfClosing = true;
          ++j;
          break;
        }
        continue;
      }
      qsizetype nameStart = j;
      while (j < n && !IsSpace(html[j]) && html[j] != u'=' && html[j] != u'>' && html[j] != u'/') {
        ++j;
      }
      if (j == nameStart) { // a stray '=' or similar
        ++j;
        continue;
      }
      QString name = html.mid(nameStart, j - nameStart).toString().toLower();
      QString value;
      // k looks ahead past spaces for "=", and j follows only if it is there. In "a b=1" the first
      // attribute is thus stored with an empty value and b is still read whole.
      qsizetype k = j;
      while (k < n && IsSpace(html[k])) {
        ++k;
      }
      if (k < n && html[k] == u'=') {
        j = k + 1;
        while (j < n && IsSpace(html[j])) {
          ++j;
        }
        if (j < n && (html[j] == u'"' || html[j] == u'\'')) {
          QChar quote = html[j];
          // Without a closing quote the value runs to the end of the input.
          qsizetype close = html.indexOf(quote, j + 1);
          if (close < 0) {
            close = n;
          }
          value = DecodeEntities(html.mid(j + 1, close - j - 1));
          j = close < n ? close + 1 : n;
        } else {
          qsizetype start = j;
          // A slash does not end an unquoted value, so paths stay whole; in "<img src=a/b/>" the
          // value is "a/b/".
          while (j < n && !IsSpace(html[j]) && html[j] != u'>') {
            ++j;
          }
          value = DecodeEntities(html.mid(start, j - start));
        }
      }
      if (element->Attr(name) == nullptr) { // the first of a repeated attribute wins
        element->Attrs.append({name, value});
      }
    }
    i = j;
    // The element has not been attached yet, so the continue below discards it together with its
    // attributes.
    if (element->Tag == u"script" || element->Tag == u"style") {
      // Never shown and never run: skip to the end tag, content and all.
      QString endTag = QLatin1String("</") + element->Tag;
      qsizetype end = html.indexOf(endTag, i, Qt::CaseInsensitive);
      if (end < 0) {
        i = n;
      } else {
        qsizetype close = html.indexOf(u'>', end);
        i = close < 0 ? n : close + 1;
      }
      continue;
    }
    // Taken before the move, which leaves element empty.
    Node *raw = element.get();
    open.back()->Children.push_back(std::move(element));
    // Deeper nesting than any box of ours is flattened, so that walking the
    // tree never runs out of stack.
    if (!selfClosing && !IsVoidTag(raw->Tag) && open.size() < kMaxDepth) {
      open.push_back(raw);
    }
  }
}

// Text as chat_html escapes it, with non-breaking spaces as the entity so
// that they stay visible in the saved markup.
void AppendEscapedText(QString &out, const QString &text) {
  const QStringView view(text);
  // Start of the run not yet written; each non-breaking space flushes it, and the last run follows
  // after the loop.
  qsizetype from = 0;
  for (qsizetype i = 0; i < view.size(); ++i) {
    if (view[i].unicode() == 0x00A0) {
      out += HtmlEscapeText(view.mid(from, i - from));
      out += QLatin1String("&nbsp;");
      from = i + 1;
    }
  }
  out += HtmlEscapeText(view.mid(from));
}

void AppendAttrs(QString &out, const QList<QPair<QString, QString>> &attrs) {
  for (const auto &a : attrs) {
    out += u' ';
    out += a.first;
    out += QLatin1String("=\"");
    out += HtmlEscapeAttribute(a.second);
    out += u'"';
  }
}

void Serialize(QString &out, const Node &node);

void SerializeChildren(QString &out, const Node &node) {
  for (const auto &child : node.Children) {
    Serialize(out, *child);
  }
}

// The output is normalised, not the original spelling: "<div/>" becomes "<div></div>", and an
// attribute without a value gets an empty one.
void Serialize(QString &out, const Node &node) {
  if (node.IsText) {
    AppendEscapedText(out, node.Text);
    return;
  }
  out += u'<';
  out += node.Tag;
  AppendAttrs(out, node.Attrs);
  out += u'>';
  if (IsVoidTag(node.Tag)) {
    return;
  }
  SerializeChildren(out, node);
  out += QLatin1String("</") + node.Tag + u'>';
}

// Adds a break only where text stands without one, so nested or adjacent blocks give no blank
// lines: two divs "a" and "b" give "a\nb\n".
void EnsureLineBreak(QString &out) {
  if (!out.isEmpty() && !out.endsWith(u'\n')) {
    out += u'\n';
  }
}

void CollectText(QString &out, const Node &node) {
  if (node.IsText) {
    // Works on a copy, so the non-breaking spaces become plain ones in the result but stay in the
    // tree.
    QString text = node.Text;
    text.replace(kNbsp, u' ');
    out += text;
    return;
  }
  if (node.Tag == u"br") {
    out += u'\n';
    return;
  }
  bool block = IsBlockTag(node.Tag);
  if (block) {
    EnsureLineBreak(out);
  }
  for (const auto &child : node.Children) {
    CollectText(out, *child);
  }
  if (block) {
    EnsureLineBreak(out);
  }
}

QString StyleValue(const QList<QPair<QString, QString>> &style, const QString &property) {
  for (const auto &p : style) {
    if (p.first == property) {
      return p.second;
    }
  }
  return {};
}

// An empty value removes the property, which the table code below uses for deleting. A changed
// property keeps its place in the list, a new one goes to the end.
void SetStyleValue(QList<QPair<QString, QString>> &style, const QString &property,
                   const QString &value) {
  QString name = property.trimmed().toLower();
  for (qsizetype k = 0; k < style.size(); ++k) {
    if (style[k].first == name) {
      if (value.trimmed().isEmpty()) {
        style.removeAt(k);
      } else {
        style[k].second = value.trimmed();
      }
      return;
    }
  }
  if (!value.trimmed().isEmpty()) {
    style.append({name, value.trimmed()});
  }
}

// Qt's importer takes the alignments "middle" and "top" only.
QString QtImageAlign(const QString &align) {
  QString a = align.toLower();
  if (a == u"absmiddle" || a == u"middle") {
    return QStringLiteral("middle");
  }
  if (a == u"texttop" || a == u"top") {
    return QStringLiteral("top");
  }
  // An empty result tells Render to leave the attribute out.
  return {};
}

// A table's "border" shorthand ("1px solid #808080") as Qt understands it:
// the border attribute and collapsed borders of that colour and style. Qt
// then paints the cells, not the table, so the table's background moves to
// its cells (returned).
QString MapTableBorder(QList<QPair<QString, QString>> &style, QList<QPair<QString, QString>> &attrs,
                       const Node &node) {
  QString border = StyleValue(style, QStringLiteral("border"));
  if (border.isEmpty()) {
    return {};
  }
  static const QStringList kStyles = {"none",   "hidden", "solid", "dashed", "dotted",
                                      "double", "groove", "ridge", "inset",  "outset"};
  QString width = QStringLiteral("1");
  QString lineStyle;
  QString colour;
  // Tokens may come in any order. "1px solid #808080" gives width 1, style solid and colour
  // #808080: whatever is neither a number nor a known style is taken as the colour.
  for (const QString &token : border.split(u' ', Qt::SkipEmptyParts)) {
    QString t = token.toLower();
    if (t.endsWith(u"px") || (t[0] >= u'0' && t[0] <= u'9')) {
      width = QString::number(qMax(0, t.chopped(t.endsWith(u"px") ? 2 : 0).toInt()));
    } else if (kStyles.contains(t)) {
      lineStyle = t;
    } else {
      colour = token;
    }
  }
  // The shorthand goes once it is split up. An explicit border attribute wins over its width, and
  // the check also keeps the attribute from being written twice.
  SetStyleValue(style, QStringLiteral("border"), QString());
  if (node.Attr(QStringLiteral("border")) == nullptr) {
    attrs.append({QStringLiteral("border"), width});
  }
  if (!colour.isEmpty()) {
    SetStyleValue(style, QStringLiteral("border-color"), colour);
  }
  if (!lineStyle.isEmpty()) {
    SetStyleValue(style, QStringLiteral("border-style"), lineStyle);
  }
  SetStyleValue(style, QStringLiteral("border-collapse"), QStringLiteral("collapse"));
  // Reached only for tables with a border style: "4px" becomes cellpadding 4, unless the table
  // already has that attribute.
  QString padding = StyleValue(style, QStringLiteral("padding"));
  if (!padding.isEmpty() && node.Attr(QStringLiteral("cellpadding")) == nullptr) {
    attrs.append(
        {QStringLiteral("cellpadding"),
         QString::number(qMax(0, padding.chopped(padding.endsWith(u"px") ? 2 : 0).toInt()))});
    SetStyleValue(style, QStringLiteral("padding"), QString());
  }
  // The style beats the bgcolor attribute. The table keeps its own background too; the caller only
  // gets a copy for the cells.
  QString background = StyleValue(style, QStringLiteral("background-color"));
  if (background.isEmpty()) {
    if (const QString *bg = node.Attr(QStringLiteral("bgcolor"))) {
      background = *bg;
    }
  }
  return background;
}

// cellBackground: the background a collapsed table hands to its own cells.
void Render(QString &out, const Node &node, ChatDocument::Rendered &r,
            const QString &cellBackground = QString()) {
  if (node.IsText) {
    AppendEscapedText(out, node.Text);
    return;
  }
  // Both lists are working copies: the node is never changed, so the saved markup keeps its
  // original styles and addresses.
  QList<QPair<QString, QString>> attrs;
  QList<QPair<QString, QString>> style;
  if (const QString *s = node.Attr(QStringLiteral("style"))) {
    style = ParseStyleText(*s);
  }
  bool isTable = node.Tag == u"table";
  bool isCell = node.Tag == u"td" || node.Tag == u"th";
  bool sized = isTable || isCell;
  QString styleWidth = sized ? StyleValue(style, QStringLiteral("width")) : QString();
  if (!styleWidth.isEmpty()) {
    // The width style wins over the attribute, as in a browser; Qt reads
    // only the attribute.
    SetStyleValue(style, QStringLiteral("width"), QString());
  }
  // Stays empty for cells and other elements, so a table's colour reaches its own cells through
  // rows and sections but not a table nested inside a cell.
  QString childBackground;
  if (isTable) {
    childBackground = MapTableBorder(style, attrs, node);
  } else if (node.Tag == u"tr" || node.Tag == u"tbody" || node.Tag == u"thead") {
    childBackground = cellBackground;
  } else if (isCell && !cellBackground.isEmpty() &&
             node.Attr(QStringLiteral("bgcolor")) == nullptr &&
             StyleValue(style, QStringLiteral("background-color")).isEmpty()) {
    // Reached only when the cell names no background of its own, in the style or as an attribute.
    SetStyleValue(style, QStringLiteral("background-color"), cellBackground);
  }
  for (const auto &a : node.Attrs) {
    if (a.first == u"style" || (a.first == u"width" && !styleWidth.isEmpty())) {
      continue;
    }
    if (node.Tag == u"a" && a.first == u"href") {
      // The browser sees a number instead of the target: the third link becomes zvlink:2 and its
      // address is Links[2]. Images work alike with zvimg and Images.
      attrs.append({a.first, QStringLiteral("zvlink:%1").arg(r.Links.size())});
      r.Links.append(a.second);
    } else if (node.Tag == u"a" && a.first == u"target") {
      continue;
    } else if (node.Tag == u"img" && a.first == u"src") {
      attrs.append({a.first, QStringLiteral("zvimg:%1").arg(r.Images.size())});
      r.Images.append(a.second);
    } else if (node.Tag == u"img" && a.first == u"align") {
      if (QString align = QtImageAlign(a.second); !align.isEmpty()) {
        attrs.append({a.first, align});
      }
    } else {
      attrs.append(a);
    }
  }
  if (!styleWidth.isEmpty()) {
    attrs.append({QStringLiteral("width"), styleWidth});
  }
  if (!style.isEmpty()) {
    if (!sized) {
      // Qt pads only table cells; a block's padding shows as its margin.
      for (auto &p : style) {
        // The 8 is the length of "padding-", so padding-left:6px becomes margin-left:6px. An
        // existing margin-left wins, and the padding then stays as it is.
        if (p.first.startsWith(u"padding-")) {
          QString margin = QLatin1String("margin-") + p.first.mid(8);
          if (StyleValue(style, margin).isEmpty()) {
            p.first = margin;
          }
        }
      }
    }
    attrs.append({QStringLiteral("style"), StyleText(style)});
  }
  out += u'<';
  out += node.Tag;
  AppendAttrs(out, attrs);
  out += u'>';
  if (IsVoidTag(node.Tag)) {
    return;
  }
  for (const auto &child : node.Children) {
    Render(out, *child, r, childBackground);
  }
  out += QLatin1String("</") + node.Tag + u'>';
}

// Searches in document order, parents before children, so the first of several equal ids wins. The
// start node itself is not tested, hence the body cannot be found.
Node *FindIn(Node *node, const QString &id) {
  for (const auto &child : node->Children) {
    if (child->IsText) {
      continue;
    }
    if (const QString *v = child->Attr(QStringLiteral("id")); v != nullptr && *v == id) {
      return child.get();
    }
    if (Node *found = FindIn(child.get(), id)) {
      return found;
    }
  }
  return nullptr;
}

} // namespace

QList<QPair<QString, QString>> ParseStyleText(const QString &style) {
  QList<QPair<QString, QString>> out;
  // Splits at the first colon, so later colons stay in the value. Pieces without a name or a colon
  // are dropped.
  auto add = [&](QStringView decl) {
    qsizetype colon = decl.indexOf(u':');
    if (colon <= 0) {
      return;
    }
    QString name = decl.left(colon).trimmed().toString().toLower();
    QString value = decl.mid(colon + 1).trimmed().toString();
    if (name.isEmpty()) {
      return;
    }
    for (auto &p : out) {
      if (p.first == name) { // a later declaration wins, as in CSS
        p.second = value;
        return;
      }
    }
    out.append({name, value});
  };
  // Semicolons within quotes or brackets do not separate: "background:url(a;b);color:red" gives
  // two declarations, not three.
  int depth = 0;
  QChar quote;
  qsizetype start = 0;
  for (qsizetype i = 0; i < style.size(); ++i) {
    QChar c = style[i];
    if (!quote.isNull()) {
      if (c == quote) {
        quote = QChar();
      }
    } else if (c == u'"' || c == u'\'') {
      quote = c;
    } else if (c == u'(') {
      ++depth;
    } else if (c == u')') {
      // Held at 0, because after a stray ")" a negative depth would stop later semicolons from
      // splitting.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (c == u';' && depth == 0) {
      add(QStringView(style).mid(start, i - start));
      start = i + 1;
    }
  }
  // The last declaration needs no semicolon; an unclosed quote or bracket also leaves everything
  // after it in this piece.
  add(QStringView(style).mid(start));
  return out;
}

QString StyleText(const QList<QPair<QString, QString>> &properties) {
  QStringList parts;
  for (const auto &p : properties) {
    parts.append(p.first + u':' + p.second);
  }
  return parts.join(u';');
}

ChatDocument::ChatDocument() : body_(std::make_unique<Node>()) {}
// Defined here because deleting the body needs the complete Node type, which the class only
// declares.
ChatDocument::~ChatDocument() = default;

// The flag is updated before the listener runs, so the listener can already rely on it. It is only
// cleared here; MarkRendered sets it again.
void ChatDocument::Changed(bool appendOnly) {
  if (!appendOnly) {
    onlyAppended_ = false;
  }
  if (listener_) {
    listener_();
  }
}

void ChatDocument::SetChangeListener(std::function<void()> listener) {
  listener_ = std::move(listener);
}

void ChatDocument::AppendHtml(const QString &fragment) {
  // Parse on its own first, so the fragment's text never merges into the
  // last text of the body and its open elements close at its end.
  Node parsed;
  ParseInto(&parsed, fragment);
  if (!parsed.Children.empty()) {
    // Counts top-level nodes: "hi<br><b>x</b>" adds 3. These counts must add up to the body's
    // children, or trimming would cut through a fragment; a fragment without nodes is not counted.
    fragmentNodes_.push_back(parsed.Children.size());
  }
  for (auto &child : parsed.Children) {
    body_->Children.push_back(std::move(child));
  }
  // The listener is called even when the fragment was empty. A trim makes this more than an
  // append.
  Changed(!TrimOldFragments());
}

void ChatDocument::Clear() {
  // Both lists must be emptied together; the body style is kept.
  body_->Children.clear();
  fragmentNodes_.clear();
  Changed();
}

void ChatDocument::SetFragmentLimit(std::size_t maxFragments, std::size_t afterTrim) {
  // Both limits are at least 1 and afterTrim never exceeds the maximum, so the newest fragment
  // survives. A lower limit takes effect at once.
  maxFragments_ = std::max<std::size_t>(maxFragments, 1);
  afterTrim_ = std::clamp<std::size_t>(afterTrim, 1, maxFragments_);
  if (TrimOldFragments()) {
    Changed();
  }
}

bool ChatDocument::TrimOldFragments() {
  if (fragmentNodes_.size() <= maxFragments_) {
    return false;
  }
  std::size_t nodes = 0;
  // Trimming below the maximum saves doing it on every append: with limits 100 and 80, the 101st
  // fragment removes the 21 oldest, and the next trim comes 21 fragments later.
  while (fragmentNodes_.size() > afterTrim_) {
    nodes += fragmentNodes_.front();
    fragmentNodes_.pop_front();
  }
  auto &children = body_->Children;
  children.erase(children.begin(),
                 children.begin() + static_cast<std::ptrdiff_t>(std::min(nodes, children.size())));
  // What was rendered no longer starts the body: the next render is whole.
  onlyAppended_ = false;
  return true;
}

ChatDocument::Node *ChatDocument::Find(const QString &id) const {
  if (id.isEmpty()) {
    return nullptr;
  }
  return FindIn(body_.get(), id);
}

bool ChatDocument::HasElement(const QString &id) const {
  return Find(id) != nullptr;
}

// Nothing means no such element; an empty string means the element is there but empty. The getters
// below keep the same distinction.
std::optional<QString> ChatDocument::InnerHtml(const QString &id) const {
  const Node *node = Find(id);
  if (node == nullptr) {
    return std::nullopt;
  }
  QString out;
  SerializeChildren(out, *node);
  return out;
}

std::optional<QString> ChatDocument::InnerText(const QString &id) const {
  const Node *node = Find(id);
  if (node == nullptr) {
    return std::nullopt;
  }
  QString out;
  for (const auto &child : node->Children) {
    CollectText(out, *child);
  }
  return out;
}

std::optional<QString> ChatDocument::Attribute(const QString &id, const QString &name) const {
  const Node *node = Find(id);
  if (node == nullptr) {
    return std::nullopt;
  }
  const QString *value = node->Attr(name.toLower());
  return value != nullptr ? *value : QString();
}

std::optional<QString> ChatDocument::StyleProperty(const QString &id,
                                                   const QString &property) const {
  const Node *node = Find(id);
  if (node == nullptr) {
    return std::nullopt;
  }
  const QString *style = node->Attr(QStringLiteral("style"));
  if (style == nullptr) {
    return QString();
  }
  return StyleValue(ParseStyleText(*style), property.trimmed().toLower());
}

bool ChatDocument::SetInnerHtml(const QString &id, const QString &html) {
  Node *node = Find(id);
  if (node == nullptr || IsVoidTag(node->Tag)) {
    return false;
  }
  // Parsed apart, so an end tag in the html cannot close the element itself. The old children are
  // destroyed here, while the element keeps its id and style.
  Node parsed;
  ParseInto(&parsed, html);
  node->Children = std::move(parsed.Children);
  Changed();
  return true;
}

bool ChatDocument::SetAttribute(const QString &id, const QString &name, const QString &value) {
  Node *node = Find(id);
  if (node == nullptr || name.isEmpty()) {
    return false;
  }
  node->SetAttr(name.toLower(), value);
  Changed();
  return true;
}

bool ChatDocument::SetStyleProperty(const QString &id, const QString &property,
                                    const QString &value) {
  Node *node = Find(id);
  if (node == nullptr || property.trimmed().isEmpty()) {
    return false;
  }
  // Points into the node's attributes, so it must be read before SetAttr overwrites that very
  // value.
  const QString *old = node->Attr(QStringLiteral("style"));
  auto style = ParseStyleText(old != nullptr ? *old : QString());
  SetStyleValue(style, property, value);
  node->SetAttr(QStringLiteral("style"), StyleText(style));
  Changed();
  return true;
}

QString ChatDocument::BodyHtml() const {
  QString out;
  SerializeChildren(out, *body_);
  return out;
}

QString ChatDocument::BodyText() const {
  QString out;
  for (const auto &child : body_->Children) {
    CollectText(out, *child);
  }
  return out;
}

QString ChatDocument::BodyStyleText() const {
  return StyleText(bodyStyle_);
}

void ChatDocument::SetBodyStyleText(const QString &style) {
  // Kept beside the tree: neither BodyHtml nor the rendered page contains it, so it has to be
  // fetched through the body style getters.
  bodyStyle_ = ParseStyleText(style);
  Changed();
}

void ChatDocument::SetBodyStyleProperty(const QString &property, const QString &value) {
  if (property.trimmed().isEmpty()) {
    return;
  }
  SetStyleValue(bodyStyle_, property, value);
  Changed();
}

QString ChatDocument::BodyStyleProperty(const QString &property) const {
  return StyleValue(bodyStyle_, property.trimmed().toLower());
}

// Renders everything but does not move the mark; the caller does that with MarkRendered.
ChatDocument::Rendered ChatDocument::RenderForTextBrowser() const {
  Rendered r;
  QString body;
  for (const auto &child : body_->Children) {
    Render(body, *child, r);
  }
  r.Html = QLatin1String("<html><body>") + body + QLatin1String("</body></html>");
  return r;
}

void ChatDocument::MarkRendered() {
  // Call it before anything else is appended: children added between rendering and marking would
  // count as shown and be missing from the next tail.
  renderedChildren_ = body_->Children.size();
  onlyAppended_ = true;
}

// Valid only while onlyAppended_ holds, since the mark is a plain index. With 5 children shown and
// 2 added, it renders indexes 5 and 6, and FollowsBlock describes index 4.
void ChatDocument::RenderAppended(Rendered &r) const {
  const auto &children = body_->Children;
  const auto isBlock = [](const Node &n) { return !n.IsText && IsBlockTag(n.Tag); };
  r.FollowsBlock = renderedChildren_ > 0 && renderedChildren_ <= children.size() &&
                   isBlock(*children[renderedChildren_ - 1]);
  // With nothing new, both start flags are false and Html is empty.
  r.StartsWithBlock = renderedChildren_ < children.size() && isBlock(*children[renderedChildren_]);
  r.StartsWithTable = r.StartsWithBlock && children[renderedChildren_]->Tag == u"table";
  QString html;
  // Link and image numbers go on from what r already holds, so passing the earlier lists keeps old
  // placeholders valid.
  for (std::size_t i = renderedChildren_; i < body_->Children.size(); ++i) {
    Render(html, *body_->Children[i], r);
  }
  r.Html = html;
}

} // namespace zarvelin
