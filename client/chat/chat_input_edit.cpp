/*
 * A text input that holds emoticons and pictures as image objects and turns its content into
 * message text. Each object's name tells what it is, and WireText reads these names back to write
 * emoticon codes and picture markers. Pictures that are to be transferred also take a slot, which
 * WireText marks as sent when it meets the picture in the text. Sending therefore runs in a fixed
 * order: WireText, then PicturesToSend, then ClearPictureSlots. Pasted pictures and dropped files
 * are not inserted here but reported by signals, and an outside scroll bar can stand in for the
 * hidden one.
 */
#include "client/chat/chat_input_edit.h"

#include "client/chat/emoticon_table.h"
#include "shared/base/gbk.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QSignalBlocker>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextImageFormat>
#include <algorithm>
#include <limits>

namespace zarvelin {

namespace {

// Marks what our own input copied, so that pasting it back keeps its
// emoticons and pictures; rich text from anywhere else is pasted as text.
constexpr const char *kOwnMime = "application/x-zarvelin-input";

// Object names: "zvface:<n>" for emoticons, "zvpic:<slot>:<serial>" for
// pictures (slot 0: none).
QString FaceName(int n) {
  return QStringLiteral("zvface:%1").arg(n);
}

// "zvface:12" gives 12, while "zvface:12x" or a number out of range gives 0. The range check
// matters because callers use the result minus one as an index into the emoticon pictures.
int FaceOf(const QString &name) {
  if (!name.startsWith(QLatin1String("zvface:"))) {
    return 0;
  }
  bool ok = false;
  int n = name.mid(7).toInt(&ok);
  return ok && n >= 1 && n <= kEmoticonCount ? n : 0;
}

// The slot of a picture object, 0 for none; -1 when it is no picture.
int SlotOf(const QString &name) {
  if (!name.startsWith(QLatin1String("zvpic:"))) {
    return -1;
  }
  bool ok = false;
  int slot = name.section(u':', 1, 1).toInt(&ok);
  // For "zvpic:3:12" the middle part gives slot 3. A picture name with a bad slot counts as slot
  // 0, so it is still a picture but has nothing to send.
  return ok && slot >= 0 && slot <= kPictureSlotCount ? slot : 0;
}

bool HasLocalFiles(const QMimeData *mime) {
  if (mime == nullptr || !mime->hasUrls()) {
    return false;
  }
  for (const QUrl &url : mime->urls()) {
    if (url.isLocalFile()) {
      return true;
    }
  }
  return false;
}

} // namespace

// Red is the lowest byte: 0xFF8040 gives red 64, green 128 and blue 255. QColorToChatColor
// reverses this and drops the alpha value.
QColor ChatColorToQColor(std::uint32_t color) {
  return QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF);
}

std::uint32_t QColorToChatColor(const QColor &color) {
  return static_cast<std::uint32_t>(color.red()) |
         (static_cast<std::uint32_t>(color.green()) << 8) |
         (static_cast<std::uint32_t>(color.blue()) << 16);
}

ChatInputEdit::ChatInputEdit(QWidget *parent) : QTextEdit(parent) {
  setFrameStyle(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setAcceptDrops(true);
  SetChatFont(ChatFont{});
  connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { SyncScrollBar(); });
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { SyncScrollBar(); });
}

bool ChatInputEdit::InsertEmoticon(int n) {
  if (n < 1 || n > kEmoticonCount) {
    return false;
  }
  QString name = FaceName(n);
  // The picture is stored under the object's name, so using the same emoticon again refers to the
  // same resource.
  document()->addResource(QTextDocument::ImageResource, QUrl(name), LoadEmoticonPictures()[n - 1]);
  QTextImageFormat format;
  format.setName(name);
  QTextCursor cursor = textCursor();
  cursor.insertImage(format);
  setTextCursor(cursor);
  setFocus();
  return true;
}

bool ChatInputEdit::InsertPicture(const QImage &picture, const QString &file,
                                  const QString &transferId) {
  // Slots are filled from the lowest free one and released all together, so a used last slot means
  // that all are taken.
  if (slots_[kPictureSlotCount - 1].Used) {
    return false;
  }
  int slot = 0;
  // Visitor chats and pictures without a transfer id keep slot 0: the picture shows in the input,
  // but WireText writes nothing for it.
  if (!visitor_ && !transferId.isEmpty()) {
    if (!IsPictureTransferId(transferId)) {
      return false;
    }
    for (int i = 0; i < kPictureSlotCount; ++i) {
      if (!slots_[i].Used) {
        slot = i + 1;
        break;
      }
    }
    if (slot == 0) {
      return false;
    }
    TPictureSlot &s = slots_[slot - 1];
    s.Used = true;
    s.File = file;
    s.TransferId = transferId;
    // The folder is removed first, so the same file name gives the same digest wherever the file
    // lies.
    s.NameDigest = PictureNameDigest(QFileInfo(file).fileName());
    s.Marker = PictureMarker(transferId);
    s.Sent = false;
  }
  // The serial number makes each inserted picture's name unique; without it, two pictures of slot
  // 0 would share one name and so one resource.
  QString name = QStringLiteral("zvpic:%1:%2").arg(slot).arg(++pictureSerial_);
  document()->addResource(QTextDocument::ImageResource, QUrl(name), picture);
  QTextImageFormat format;
  format.setName(name);
  QTextCursor cursor = textCursor();
  cursor.insertImage(format);
  // textCursor() returns a copy, so it has to be set back for the caret to end up behind the new
  // picture.
  setTextCursor(cursor);
  setFocus();
  return true;
}

// Not a plain getter: it also sets Sent on the slots it meets. A picture that was inserted and
// then deleted from the text keeps its slot but is not marked, so PicturesToSend leaves it out.
QString ChatInputEdit::WireText() {
  QString out;
  bool first = true;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    if (!first) {
      out += QLatin1String("\r\n");
    }
    first = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) {
        continue;
      }
      QString text = fragment.text();
      QTextCharFormat format = fragment.charFormat();
      if (!format.isImageFormat()) {
        text.remove(QChar::ObjectReplacementCharacter);
        // A line separator is a line break inside one block, as Shift+Enter makes it; it is sent
        // as the same "\r\n" that separates blocks.
        text.replace(QChar::LineSeparator, QLatin1String("\r\n"));
        out += text;
        continue;
      }
      // Equal neighbouring objects share one fragment: one per character.
      QString name = format.toImageFormat().name();
      QString piece;
      if (int face = FaceOf(name); face != 0) {
        piece = EmoticonCode(face);
      } else if (int slot = SlotOf(name); slot > 0 && !visitor_ && slots_[slot - 1].Used) {
        slots_[slot - 1].Sent = true;
        piece = slots_[slot - 1].Marker;
      }
      // A picture pasted twice in a row can be one fragment with two object characters, and its
      // marker is then written twice. An object without a code or marker has an empty `piece` and
      // vanishes from the message.
      for (QChar c : text) {
        if (c == QChar::ObjectReplacementCharacter) {
          out += piece;
        }
      }
    }
  }
  return out;
}

// Walks the document as WireText does, but counts the objects instead of writing them and leaves
// the slots alone, so the size can be asked for at any time without marking pictures as sent.
ChatInputEdit::Content ChatInputEdit::PlainContent() const {
  Content content;
  bool first = true;
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    if (!first) {
      content.Text += QLatin1String("\r\n");
    }
    first = false;
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) {
        continue;
      }
      QString text = fragment.text();
      if (fragment.charFormat().isImageFormat()) {
        content.Objects += static_cast<int>(text.count(QChar::ObjectReplacementCharacter));
        continue;
      }
      text.remove(QChar::ObjectReplacementCharacter);
      text.replace(QChar::LineSeparator, QLatin1String("\r\n"));
      content.Text += text;
    }
  }
  return content;
}

// Text counts in GBK bytes, including two for each line break: "a" and "b" on two lines make 1 + 2
// + 1 = 4. Each object adds kObjectSizeInMessage, even one that WireText would leave out.
int ChatInputEdit::MessageSize() const {
  Content content = PlainContent();
  qint64 size = static_cast<qint64>(Utf8ToGbk(content.Text.toStdString()).size()) +
                static_cast<qint64>(content.Objects) * kObjectSizeInMessage;
  // The sum is built in 64 bits and capped, so a huge input gives the largest int and not a
  // negative size.
  return static_cast<int>(std::min<qint64>(size, std::numeric_limits<int>::max()));
}

std::vector<TPictureSlot> ChatInputEdit::PicturesToSend() const {
  std::vector<TPictureSlot> out;
  for (const auto &s : slots_) {
    if (s.Used && s.Sent) {
      out.push_back(s);
    }
  }
  return out;
}

void ChatInputEdit::ClearPictureSlots() {
  slots_ = {};
}

// The font applies to the whole input, as a message carries a single ChatFont. `font_` keeps the
// values as given, even where a size of zero or less is shown as 9 points, since Qt needs a
// positive size.
void ChatInputEdit::SetChatFont(const ChatFont &font) {
  font_ = font;
  QFont f(font.Name);
  f.setPointSize(font.Size > 0 ? font.Size : 9);
  f.setBold(font.Bold);
  f.setItalic(font.Italic);
  f.setUnderline(font.Underline);
  f.setStrikeOut(font.StrikeOut);
  setFont(f);
  document()->setDefaultFont(f);
  QPalette pal = palette();
  pal.setColor(QPalette::Text, ChatColorToQColor(font.Color));
  setPalette(pal);
}

void ChatInputEdit::SetHScrollBar(QScrollBar *bar) {
  if (bar_ != nullptr) {
    // Cuts the links from the old bar to this input; otherwise both bars would go on scrolling it.
    disconnect(bar_, nullptr, this, nullptr);
  }
  bar_ = bar;
  if (bar_ != nullptr) {
    connect(bar_, &QScrollBar::valueChanged, this,
            [this](int value) { verticalScrollBar()->setValue(value); });
    SyncScrollBar();
  }
}

void ChatInputEdit::SyncScrollBar() {
  if (bar_ == nullptr) {
    return;
  }
  const QScrollBar *own = verticalScrollBar();
  // Setting the range or value below would make the bar emit valueChanged, which scrolls this
  // input and leads back here.
  QSignalBlocker block(bar_);
  if (own->minimum() < own->maximum() && !document()->isEmpty()) {
    bar_->setEnabled(true);
    bar_->setVisible(true);
    // The range must come before the value, because a scroll bar limits each new value to its
    // current range.
    bar_->setRange(own->minimum(), own->maximum());
    bar_->setPageStep(height());
    bar_->setValue(own->value());
  } else {
    bar_->setEnabled(false);
    bar_->setVisible(false);
  }
}

bool ChatInputEdit::canInsertFromMimeData(const QMimeData *source) const {
  return source != nullptr &&
         (source->hasImage() || source->hasText() || source->hasFormat(kOwnMime));
}

void ChatInputEdit::insertFromMimeData(const QMimeData *source) {
  if (source == nullptr) {
    return;
  }
  // Our own format is tested first because such a selection also offers plain text, and that
  // branch would lose its emoticons and pictures.
  if (source->hasFormat(kOwnMime)) {
    QTextEdit::insertFromMimeData(source);
  } else if (source->hasImage()) {
    QImage picture = qvariant_cast<QImage>(source->imageData());
    if (!picture.isNull()) {
      // Nothing is inserted yet: the receiver gets the picture together with any text offered
      // beside it, and InsertPicture is the way to put it in.
      emit PastedPicture(picture, source->hasText() ? source->text() : QString());
    }
  } else if (source->hasText()) {
    insertPlainText(source->text());
  }
}

QMimeData *ChatInputEdit::createMimeDataFromSelection() const {
  QMimeData *mime = QTextEdit::createMimeDataFromSelection();
  if (mime != nullptr) {
    // Only the presence of this format is tested when pasting; its value is not read.
    mime->setData(kOwnMime, QByteArray("1"));
  }
  return mime;
}

QVariant ChatInputEdit::loadResource(int type, const QUrl &name) {
  // Objects are ours; nothing is ever read from a file or the network here.
  if (type == QTextDocument::ImageResource) {
    // An emoticon can be rebuilt from its name alone, so one whose resource the document lacks
    // still shows. Other pictures depend on the resource that InsertPicture added.
    if (int face = FaceOf(name.toString()); face != 0) {
      return LoadEmoticonPictures()[face - 1];
    }
  }
  return {};
}

void ChatInputEdit::dragEnterEvent(QDragEnterEvent *event) {
  // Local files are taken before the base class sees them, as it could treat their addresses as
  // text to insert. The same test stands in all three drag handlers, so they agree on what is
  // accepted.
  if (HasLocalFiles(event->mimeData())) {
    event->acceptProposedAction();
    return;
  }
  QTextEdit::dragEnterEvent(event);
}

void ChatInputEdit::dragMoveEvent(QDragMoveEvent *event) {
  if (HasLocalFiles(event->mimeData())) {
    event->acceptProposedAction();
    return;
  }
  QTextEdit::dragMoveEvent(event);
}

void ChatInputEdit::dropEvent(QDropEvent *event) {
  if (HasLocalFiles(event->mimeData())) {
    // Nothing is inserted: the window decides what a drop of files means.
    event->acceptProposedAction();
    QList<QUrl> files;
    for (const QUrl &url : event->mimeData()->urls()) {
      // In a mixed drop, addresses that are not local files are left out of the signal.
      if (url.isLocalFile()) {
        files.push_back(url);
      }
    }
    emit FilesDropped(files);
    return;
  }
  QTextEdit::dropEvent(event);
}

void ChatInputEdit::resizeEvent(QResizeEvent *event) {
  // The base class goes first, so that SyncScrollBar reads the range that belongs to the new size.
  QTextEdit::resizeEvent(event);
  SyncScrollBar();
}

} // namespace zarvelin
