#pragma once
// The chat windows of the client as one registry: finding the window of a
// member set (creating it when there is none), refreshing all of them, the
// unread list behind the blinking tray icon, and a membership change that
// the server reports.
//
// Windows live in ClientGlobals::ChatForms (and, while they hold unread
// messages hidden, UnreadChatForms). Every function works on the services
// it is given: nothing is process-wide, so several clients live in one
// process.
//
// Every lookup and every new window needs a checked member set
// (IsUsableMemberSet: 2 to 30 members, no id twice, the own id present): a
// TUsableMembers that the caller checked once, or a plain set that is
// checked here; a set that fails finds nothing and creates nothing.
//
// Thread: UI thread.
#include "client/chat/chat_form.h"
#include "client/chat/chat_form_services.h"

#include <string>

namespace zarvelin {

// The open window of the member set: the most recently registered window
// whose set holds the same ids (in any order), skipping windows that are
// closing. nullptr when there is none or the set is not usable.
TChatingForm *FindChatForm(TChatFormServices &services, const TUsableMembers &members);
TChatingForm *FindChatForm(TChatFormServices &services, const TChatMembers &members);

// FindChatForm, else a new hidden window of that set (it frees itself when
// closed). nullptr only for a set that is not usable.
TChatingForm *FindOrCreateChatForm(TChatFormServices &services, const TUsableMembers &members);
TChatingForm *FindOrCreateChatForm(TChatFormServices &services, const TChatMembers &members);

// RefreshInfo on every registered window, from the last registered to the
// first (the settings dialog calls it after the send key changed).
void RefreshAllChatForms(TChatFormServices &services);

// The unread list: adding the first window starts the tray icon's blinking,
// removing the last stops it.
void AddUnreadChatForm(TChatFormServices &services, TChatingForm *form);
void RemoveUnreadChatForm(TChatFormServices &services, TChatingForm *form);
// The hot key and the tray's double-click: shows the first unread window,
// restored and in front, and takes it off the list. True when no unread
// window is left afterwards (the main window then comes forward).
bool ShowNextUnreadChatForm(TChatFormServices &services);

// A membership change from the server (170): the window of the old set
// takes the new set and refreshes its panels. False (nothing changes) when
// no window has the old set or the new set is not usable.
bool ApplyGroupChatChange(TChatFormServices &services, const TGroupChatChange &change);

} // namespace zarvelin
