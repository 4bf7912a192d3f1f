/*
 * Translates between emoticon numbers, their text codes and their pictures, with one constant
 * array whose order defines the numbers. Lookups by number index that array at n - 1, while a
 * search in message text scans the codes and returns the position plus one. The QString codes and
 * the cut pictures are built at first use and then kept for the life of the process.
 */
#include "client/chat/emoticon_table.h"

#include "shared/base/app_dir.h"

#include <QPainter>

namespace zarvelin {

namespace {

// A row's position is also its picture's file number and its cell in the face sheet, so inserting
// or reordering rows shifts both. A new code must begin with '/', or EmoticonAt rejects it before
// comparing.
constexpr std::array<Emoticon, kEmoticonCount> kTable = {{
    {"/:D", "大笑"},     {"/:)", "微笑"},       {"/:*", "亲亲"},         {"/:8", "抱抱"},
    {"/D~", "好羡慕哦"}, {"/-(", "好失望"},     {"/-O", "好困呀"},       {"/:$", "好害羞"},
    {"/COOL", "我酷吧"}, {"/YD", "晕倒了"},     {"/;)", "眨眼"},         {"/;P", "做鬼脸"},
    {"/:!", "小声点"},   {"/:0", "吃惊"},       {"/:dd", "翻白眼"},      {"/GB", "干杯"},
    {"/:S", "困惑"},     {"/:?", "?"},          {"/:Z", "睡觉去了"},     {"/88", "再见了"},
    {"/SX", "伤心死了"}, {"/TY", "你好讨厌"},   {"/OT", "吐你一身"},     {"/NM", "怒骂"},
    {"/:X", "闭嘴"},     {"/DR", "打你"},       {"/:hh", "我真生气了"},  {"/ZB", "真棒"},
    {"/BH", "不怎么样"}, {"/HL", "活力四射"},   {"/XS", "我心碎了"},     {"/YH", "我心永恒"},
    {"/KISS", "热吻"},   {"/DX", "玫瑰凋谢了"}, {"/KF", "玫瑰开放了"},   {"/KL", "生日快乐"},
    {"/LW", "送你礼物"}, {"/PG", "吃个苹果"},   {"/XG", "吃个西瓜"},     {"/CF", "来杯咖啡"},
    {"/TQ", "踢球去"},   {"/DH", "电话"},       {"/**", "小星星"},       {"/@@", "小精灵"},
    {"/:yy", "小丑"},    {"/FN", "愤怒"},       {"/0(", "生病"},         {"/;kk", "可爱"},
    {"/FD", "非典"},     {"/ZC", "嘴馋"},       {"/JC", "警察"},         {"/ZK", "抓狂"},
    {"/:(", "悲伤"},     {"/LH", "流汗"},       {"/SK", "思考"},         {"/$D", "见钱眼开"},
    {"/CY", "呲牙"},     {"/%S", "转向"},       {"/LOVE", "好好爱你哟"}, {"/PIG", "猪头"},
    {"/DB", "便便"},     {"/MOON", "月亮"},     {"/YY", "音乐"},         {"/FF", "吃饭"},
    {"/ZG", "整蛊"},     {"/;I", "窃笑"},       {"/XY", "下雨了"},       {"/MAO", "猫猫"},
    {"/GOU", "狗狗"},    {"/%@", "骷髅"},       {"/ZD", "书呆子"},       {"/SUN", "太阳"},
    {"/MAIL", "邮件"},   {"/BOY", "男孩"},      {"/GIRL", "女孩"},       {"/DS", "电视"},
    {"/YS", "雨伞"},     {"/DY", "电影"},       {"/SZ", "时钟"},         {"/DP", "灯泡"},
}};

// The codes as QStrings, built once.
const std::array<QString, kEmoticonCount> &Codes() {
  // The language guarantees that a static local is initialised once even when threads arrive
  // together, so the first lookup may come from any thread.
  static const std::array<QString, kEmoticonCount> codes = [] {
    std::array<QString, kEmoticonCount> c;
    for (int i = 0; i < kEmoticonCount; ++i) {
      c[i] = QString::fromUtf8(kTable[i].Code);
    }
    return c;
  }();
  return codes;
}

} // namespace

const std::array<Emoticon, kEmoticonCount> &EmoticonTable() {
  return kTable;
}

QString EmoticonCode(int n) {
  if (n < 1 || n > kEmoticonCount) {
    return {};
  }
  return Codes()[n - 1];
}

QString EmoticonName(int n) {
  if (n < 1 || n > kEmoticonCount) {
    return {};
  }
  return QString::fromUtf8(kTable[n - 1].Name);
}

// For "hi/:)x" at position 2 the rest is "/:)x", the second code matches, and the result is 2 with
// a length of 3. When nothing matches, `length` is left untouched.
int EmoticonAt(QStringView text, qsizetype pos, qsizetype *length) {
  if (pos < 0 || pos >= text.size() || text[pos] != u'/') {
    return 0;
  }
  QStringView rest = text.mid(pos);
  const auto &codes = Codes();
  for (int i = 0; i < kEmoticonCount; ++i) {
    if (rest.startsWith(codes[i])) {
      if (length != nullptr) {
        *length = codes[i].size();
      }
      return i + 1;
    }
  }
  return 0;
}

// The number is not checked, so callers must keep it within the table.
QString EmoticonPicturePath(int n) {
  return QStringLiteral("Face/%1.gif").arg(n);
}

// Emoticon 23 has column 22 % 10 = 2 and row 22 / 10 = 2, so its square starts at (66, 66). The
// square is one pixel smaller than the picture, which leaves the right column and bottom row
// white.
std::array<QImage, kEmoticonCount> CutEmoticonPictures(const QImage &sheet) {
  std::array<QImage, kEmoticonCount> pictures;
  for (int n = 1; n <= kEmoticonCount; ++n) {
    QImage picture(kInputFaceSize, kInputFaceSize, QImage::Format_RGB32);
    picture.fill(Qt::white);
    if (!sheet.isNull()) {
      int c = (n - 1) % kFaceSheetColumns;
      int r = (n - 1) / kFaceSheetColumns;
      QPainter p(&picture);
      p.drawImage(QPoint(0, 0), sheet,
                  QRect(kFaceSheetCell * c + kFaceCutOffset, kFaceSheetCell * r + kFaceCutOffset,
                        kFaceCutSize, kFaceCutSize));
    }
    pictures[n - 1] = picture;
  }
  return pictures;
}

const std::array<QImage, kEmoticonCount> &LoadEmoticonPictures() {
  static const std::array<QImage, kEmoticonCount> pictures = [] {
    // A file that cannot be read gives a null image, which the cutting code accepts and answers
    // with white pictures.
    QImage sheet(QString::fromStdString(AppPath(kFaceSheetPath).string()));
    return CutEmoticonPictures(sheet);
  }();
  return pictures;
}

} // namespace zarvelin
