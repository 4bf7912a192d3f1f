#pragma once
// The application server's contract, typed: one function per provider and
// per method, with the contract's parameter names, argument order and
// by-reference marks. A by-reference argument is a reference here and takes
// the value the server sends back.
//
// Rows come back as structs with the contract's field names. Fields are
// matched without regard to case; a field the answer lacks (or a null cell)
// leaves its member empty or 0; a field of the wrong type throws
// AppServerError, as does any other failure of the transport.
//
// Thread: whatever thread owns the transport.
#include "shared/appserver/app_server_transport.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zarvelin::appserver {

// LoginDataSetProvider, UserInfoDataSetProvider, BaseUserListDataSetProvider
// (no UserID), FriendUserDataSetProvider (no BaseID).
struct TLoginRow {
  std::string LoginName;
  std::string NickName;
  std::string UserProv;
  std::string UserCity;
  std::string UserEmail;
  std::string UserSex;
  std::string birthday;
  std::int32_t BaseID = 0;
  std::int32_t UserID = 0;
  bool operator==(const TLoginRow &) const = default;
};

// MessageDataSetProvider: MessageContent is hex text of the message's GBK
// bytes, MessageLength their count.
struct TMessageRow {
  std::string MessageSendTime; // ISO-8601
  std::string MessageSend;
  std::string MessageReceiver;
  std::string MessageContent;
  std::int32_t MessageLength = 0;
  bool operator==(const TMessageRow &) const = default;
};

// WebUserDataSetProvider.
struct TWebUserRow {
  std::int32_t WebID = 0;
  std::string LastTimer; // ISO-8601
  std::int32_t LoginCount = 0;
  std::string IP;
  std::string WebAddress;
  bool operator==(const TWebUserRow &) const = default;
};

// WebTimerDataSetProvider: one chat of a visitor; BeginUserID and endUserID
// are its start and end times (ISO-8601).
struct TWebTimerRow {
  std::int32_t WebUserID = 0;
  std::string LoginName;
  std::string BeginUserID;
  std::string endUserID;
  bool operator==(const TWebTimerRow &) const = default;
};

// answerDataSetProvider: Issue and Answer are hex texts.
struct TAnswerRow {
  std::int32_t ID = 0;
  std::int32_t UserID = 0;
  std::string Issue;
  std::string Answer;
  std::int32_t ClickCount = 0;
  bool operator==(const TAnswerRow &) const = default;
};

class AppServerApi {
public:
  explicit AppServerApi(IAppServerTransport &transport) : transport_(transport) {}

  // ---- providers ----
  std::vector<TLoginRow> LoginDataSet(const std::string &parLoginName,
                                      const std::string &parLoginPass);
  std::vector<TLoginRow> UserInfoDataSet(std::int32_t TempManageID, std::int32_t BaseManageID);
  // The page that OpenMessageAdo prepared on this connection.
  std::vector<TMessageRow> MessageDataSet();
  // The page that GetWebUser prepared on this connection.
  std::vector<TWebUserRow> WebUserDataSet();
  std::vector<TWebTimerRow> WebTimerDataSet(std::int32_t TempWebUserID);
  std::vector<TAnswerRow> AnswerDataSet(std::int32_t TempUserID);
  std::vector<TLoginRow> BaseUserListDataSet(std::int32_t TempManageID);
  std::vector<TLoginRow> FriendUserDataSet(std::int32_t TempkkkID);

  // ---- methods ----
  // The number of matching messages; prepares the page.
  std::int32_t OpenMessageAdo(std::int32_t &pageLength, std::int32_t &pageNumber,
                              const std::string &loginName, std::string &keywordHex,
                              std::int32_t fifth, std::string &visitorId);
  // The number of the user's visitors; prepares the page.
  std::int32_t GetWebUser(std::int32_t &userId, std::int32_t &pageNumber, std::int32_t &pageSize);
  // The new entry's id; 0 or less: refused.
  std::int32_t AppendAnswer(std::int32_t &userId, std::string &issueHex, std::string &answerHex);
  // 0: refused.
  std::int32_t EditAnswer(std::int32_t id, std::int32_t &userId, std::string &issueHex,
                          std::string &answerHex);
  // 0: refused.
  std::int32_t DeleteAnswer(std::int32_t id);
  // 0: done; another value: refused.
  std::int32_t AddWebBaseUserList(std::int32_t &baseId, std::string &loginName,
                                  std::int32_t userId);
  std::int32_t DeleteWebBaseUserList(std::int32_t &baseId, std::string &loginName,
                                     std::int32_t userId);

private:
  IAppServerTransport &transport_;
};

} // namespace zarvelin::appserver
