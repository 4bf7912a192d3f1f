#pragma once
// ChatDocument: the content of a chat view as a tree of our own HTML subset.
//
// The view's body only grows by whole fragments (AppendHtml); the session and
// file code later rewrites the elements it wrote, found by their id (the first
// element in document order with that id). Fragments are parsed into the tree
// on their own, so a fragment can never close or change what came before it.
//
// The subset: elements with attributes (names compared case-insensitively,
// values kept as written after entity decoding), text, the entities &lt;
// &gt; &amp; &quot; &apos; &nbsp; and numeric ones, void elements (br, img,
// hr, ...). Comments, <!...> and <?...> are skipped; script and style
// elements are dropped with their content; an end tag without a matching
// open element is ignored; elements left open at the end of a fragment are
// closed there.
//
// The body keeps only the newest fragments (a message is one fragment): a
// flood of messages from the network must not grow the view without end,
// while the archive keeps every message. Past the limit the oldest fragments
// go, in one step down to a lower mark, so that a whole re-render is needed
// only once in a while and not for every message.
//
// Widget-free. Thread: UI thread (not synchronised).
#include <QString>
#include <QStringList>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace zarvelin {

class ChatDocument {
public:
  // The most fragments the body holds, and how many stay when it trims.
  static constexpr std::size_t kMaxFragments = 2000;
  static constexpr std::size_t kFragmentsAfterTrim = 1500;

  ChatDocument();
  ~ChatDocument();
  ChatDocument(const ChatDocument &) = delete;
  ChatDocument &operator=(const ChatDocument &) = delete;

  // Appends a fragment to the body.
  void AppendHtml(const QString &fragment);
  // Empties the body (the body style stays).
  void Clear();

  // Fragments held in the body (fragments that parsed to nothing are not
  // counted).
  std::size_t FragmentCount() const { return fragmentNodes_.size(); }
  // Sets the limit and the mark it trims down to (at least 1, at most the
  // limit); trims at once when the body holds more.
  void SetFragmentLimit(std::size_t maxFragments, std::size_t afterTrim);
  std::size_t FragmentLimit() const { return maxFragments_; }

  bool HasElement(const QString &id) const;
  // nullopt when no element has the id.
  std::optional<QString> InnerHtml(const QString &id) const;
  // The element's text: entities decoded, <br> and the ends of block
  // elements as "\n", non-breaking spaces as spaces.
  std::optional<QString> InnerText(const QString &id) const;
  std::optional<QString> Attribute(const QString &id, const QString &name) const;
  std::optional<QString> StyleProperty(const QString &id, const QString &property) const;

  // Each returns false (and changes nothing) when no element has the id;
  // SetInnerHtml also for a void element.
  bool SetInnerHtml(const QString &id, const QString &html);
  bool SetAttribute(const QString &id, const QString &name, const QString &value);
  // An empty value removes the property.
  bool SetStyleProperty(const QString &id, const QString &property, const QString &value);

  // The body's content serialised (our own form: lower-case names, double
  // quotes, text escaped, non-breaking spaces as &nbsp;).
  QString BodyHtml() const;
  QString BodyText() const;

  // The body's style, "name:value;name:value".
  QString BodyStyleText() const;
  void SetBodyStyleText(const QString &style);
  void SetBodyStyleProperty(const QString &property, const QString &value);
  QString BodyStyleProperty(const QString &property) const;

  // Called after every change (the view re-renders).
  void SetChangeListener(std::function<void()> listener);

  // The body for QTextDocument's importer. Link addresses and picture sources
  // are replaced by "zvlink:<i>" and "zvimg:<i>" so that they reach us again
  // as we wrote them (QUrl would rewrite them); Links[i] and Images[i] are
  // the originals. Styles Qt does not know for blocks are mapped to ones it
  // does (padding to margin, a cell's width style to its width).
  struct Rendered {
    QString Html;
    QStringList Links;
    QStringList Images;
    // RenderAppended: the first new fragment starts with a block element,
    // and the part rendered before ends with one (each then begins a new
    // line, as in a whole render).
    bool StartsWithBlock = false;
    bool FollowsBlock = false;
    // The first new fragment is a table (a frame of its own).
    bool StartsWithTable = false;
  };
  Rendered RenderForTextBrowser() const;

  // A view renders a growing conversation in steps: MarkRendered after each
  // render; while nothing but AppendHtml changed the body since then,
  // RenderAppended gives the fragments appended since the mark (numbering
  // their links and pictures after those already in `r`, the Html without
  // the html and body wrapper). Any other change needs a whole render.
  void MarkRendered();
  bool OnlyAppendedSinceMark() const { return onlyAppended_; }
  void RenderAppended(Rendered &r) const;

  struct Node;

private:
  Node *Find(const QString &id) const;
  // `appendOnly`: the body only grew at its end.
  void Changed(bool appendOnly = false);
  // Drops the oldest fragments down to the lower mark once the body holds
  // more than the limit; true when it dropped any.
  bool TrimOldFragments();

  std::unique_ptr<Node> body_;
  QList<QPair<QString, QString>> bodyStyle_;
  std::function<void()> listener_;
  // The body's child count at the last MarkRendered; false until the first
  // mark and after any change other than an append.
  std::size_t renderedChildren_ = 0;
  bool onlyAppended_ = false;
  // The body's top-level node count of each fragment held, oldest first.
  std::deque<std::size_t> fragmentNodes_;
  std::size_t maxFragments_ = kMaxFragments;
  std::size_t afterTrim_ = kFragmentsAfterTrim;
};

// Style text "a:b;c:d" as (lower-case name, value) pairs; a ';' inside
// parentheses or quotes does not split.
QList<QPair<QString, QString>> ParseStyleText(const QString &style);
QString StyleText(const QList<QPair<QString, QString>> &properties);

} // namespace zarvelin
