#include "client/chat/chat_form.h"

namespace zarvelin {

void TChatingForm::ShowChatMessage(const TChatMessage &) {}

void TChatingForm::ShowOwnChatMessage(const TChatMessage &) {}

void TChatingForm::ShowWebChatMessage(const TWebChatMessage &) {}

void TChatingForm::Shake() {}

} // namespace zarvelin
