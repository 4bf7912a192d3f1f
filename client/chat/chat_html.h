#pragma once
// The HTML that our own code writes into a chat view: messages, notice lines,
// session and file boxes, action links, and the conversion of chat text.
//
// Text that came from a peer only enters the view through ChatTextToHtml or
// ChatPathToHtml, which escape it in one left-to-right pass; every other
// piece here is ours. Pictures are addressed as AppDir + "/" + a relative
// path (kProgressPicture, EmoticonPicturePath, ...).
//
// Widget-free; thread: any (they read AppDir, which is fixed at start-up).
#include "client/chat/chat_links.h"

#include <QString>
#include <QStringView>
#include <cstdint>

namespace zarvelin {

// The colour of message heads and of the text of session boxes.
inline constexpr const char *kChatHeaderColor = "#545454";

// Bundled pictures of the view (relative to AppDir).
inline constexpr const char *kProgressPicture = "Images/progress.gif";
inline constexpr const char *kVideoPicture = "Images/Video.gif";
inline constexpr const char *kVideoClosePicture = "Images/VideoClose.gif";
inline constexpr const char *kAudioPicture = "Images/Audio.gif";
inline constexpr const char *kAudioClosePicture = "Images/AudioClose.gif";
inline constexpr const char *kFilePicture = "Images/File.gif";
inline constexpr const char *kFileClosePicture = "Images/FileClose.gif";

// AppDir + "/" + relative: the source of a bundled picture.
QString ChatPictureSource(QStringView relative);

// Plain text to HTML text: "&", "<", ">" become entities; in an attribute
// value '"' too.
QString HtmlEscapeText(QStringView text);
QString HtmlEscapeAttribute(QStringView text);

// Chat text to HTML, in one pass from left to right:
// - "http://" (case-sensitive) starts a link that runs up to the next space,
//   CR or LF; its address is quoted, and nothing inside it is replaced;
// - a picture marker whose id has the transfer-id form becomes the
//   placeholder image <img id=ID src="AppDir/Images/progress.gif" ...>;
//   any other marker text stays text;
// - an emoticon code becomes its picture;
// - "<", ">" and "&" become entities, CR becomes "&nbsp;<br>", a space
//   "&nbsp;"; LF stays.
QString ChatTextToHtml(QStringView text);

// A file path or name for the view: escaped like chat text, but without
// links, markers or emoticons (a path like /home/me/DB/x keeps its "/DB").
QString ChatPathToHtml(QStringView path);

// The emoticon picture element of ChatTextToHtml.
QString EmoticonImageHtml(int n);

// Picture markers: "[zarvelinBmpStart" + transfer id + "BmpEndzarvelin]".
inline constexpr const char *kPictureMarkerStart = "[zarvelinBmpStart";
inline constexpr const char *kPictureMarkerEnd = "BmpEndzarvelin]";
QString PictureMarker(QStringView transferId);

// A picture's transfer id: user id, "_", peer id, "_", the MD5 digest of the
// file name without folder (32 upper-case hex digits), "_", the tick count.
QString PictureNameDigest(const QString &fileName);
QString MakePictureTransferId(std::uint32_t userId, std::uint32_t peerId, const QString &fileName,
                              std::uint32_t tick);
// True when `id` has that form (decimal parts of 1 to 10 digits).
bool IsPictureTransferId(QStringView id);

// The font of a message as it travels.
struct ChatFont {
  QString Name = QStringLiteral("宋体");
  std::uint32_t Color = 0; // red in the low byte, blue in the third
  int Size = 9;            // points
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool StrikeOut = false;
};

// The six digits of an HTML colour: the value in upper-case hexadecimal with
// at least six digits, then its digits 5-6, 3-4 and 1-2.
QString ChatColorDigits(std::uint32_t color);

// A font name from a peer, safe inside a style attribute: '"', '<', '>',
// ';' and '&' are dropped.
QString SanitizeFontName(QStringView name);

// Message heads: "name sendTime ：" for contact messages, "name ：" for
// web-visitor messages, and the name of an undelivered own message.
QString ChatMessageHeadText(const QString &name, const QString &sendTime);
QString WebChatMessageHeadText(const QString &name);
QString UndeliveredHeadName(const QString &receiverName);

// The head line, the body and both together (one fragment per message).
QString ChatHeadHtml(const QString &headText);
QString ChatBodyHtml(const QString &text, const ChatFont &font);
QString ChatMessageHtml(const QString &headText, const QString &text, const ChatFont &font);

// Session and file boxes share this frame.
QString ChatBoxStartHtml();
QString ChatBoxEndHtml(); // "</td></tr></table>"

// Element ids that boxes write and later rewrite.
QString ActionElementId(const QString &id);    // "Action" + id
QString ImageElementId(const QString &id);     // "Image_" + id
QString PercentElementId(const QString &id);   // "Percent_" + id
QString CompletedElementId(const QString &id); // "Completed_" + id
QString UndoneElementId(const QString &id);    // "Undone_" + id

// An action link: <a href="WORD_ID" title="TITLE">TEXT</a>. Title and text
// are our own texts and are escaped.
QString ChatActionHref(ChatLinkWord word, const QString &id);
QString ChatActionLinkHtml(ChatLinkWord word, const QString &id, const QString &title,
                           const QString &text);

// A link that opens a file or folder: <a href="about:blankFile://_PATH" >
// followed by textHtml and </a>. The view opens only paths registered with
// ChatView::RegisterOpenablePath.
QString ChatFileLinkHtml(const QString &path, const QString &textHtml);

// The word that marks a finished box: <font color="#990000">WORD</font>.
QString ChatStatusMarkHtml(const QString &word);

// A notice line: <div style="color:COLOR"><img src="AppDir/PICTURE"
// align="ALIGN"> CONTENT</div>. contentHtml is already HTML.
QString ChatNoticeLineHtml(const QString &color, QStringView picture, const QString &align,
                           const QString &contentHtml);

} // namespace zarvelin
