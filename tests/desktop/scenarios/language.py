"""Language: alice, logged in with her chat window with bob open, picks
English from the main window's language menu and then Chinese Simplified
again. The main window's and the chat window's menus, buttons and labels
follow each choice; in both languages every tool bar button of the two
windows shows whole (none behind an overflow button, none cut), and in
English no Chinese is left in the texts the program writes (texts of
people, such as nicknames, stay as they are). Back under the Chinese file
the menu reads 语言(L), and choosing English there once more turns the open
chat window all English again.

Meanwhile carol, whose client starts at its login dialog, picks English
from the dialog's own language menu before she logs in: the dialog's
captions and buttons turn English, and back to Chinese."""

from desk.client import choose_menu_item, logged_in, open_chat, place_main_window
from desk.layout import tool_bar_faults, untranslated
from desk.scenario import NICKNAMES, ScenarioFailed, wait_for

# What each window shows in each language: (role, name) pairs. The English
# texts are those of the shipped language file.
MAIN_TEXTS = {
    "zh": [("menu item", "菜单(M)"), ("menu item", "联系人(C)"), ("menu item", "帮助(H)")],
    "en": [("menu item", "Menu"), ("menu item", "Contacts"), ("menu item", "Help")],
}
CHAT_TOOLS = {
    "zh": ["设置字体", "添加表情", "截屏", "快捷短语", "设置背景", "对方会话窗口震动"],
    "en": ["Font", "Emoticons", "Screen capture", "Quick phrases", "Background", "Nudge"],
}
CHAT_TEXTS = {
    "zh": [("menu item", "文件F"), ("menu item", "操作O"),
           ("push button", "视频"), ("push button", "语音"), ("push button", "传文件"),
           ("push button", "邀请"), ("push button", "远程协助"),
           ("push button", "聊天记录"), ("push button", "关闭窗口"),
           ("push button", "确认发送")],
    "en": [("menu item", "File"), ("menu item", "Operations"),
           ("push button", "Video"), ("push button", "Voice"), ("push button", "Send file"),
           ("push button", "Invite"), ("push button", "Remote assistance"),
           ("push button", "History"), ("push button", "Close"),
           ("push button", "Send")],
}


def shown(window, role, name):
    return window.find(role=role, name=name, showing=True) is not None


def texts_of(window):
    """The texts the program writes into a window: its title, menus (their
    items too, open or not), buttons and labels. The conversation view,
    the input box and the contact and room trees hold what people wrote
    and named; they are left out."""
    out = [window]
    for n in window.walk():
        if n.role == "menu item" or (n.showing and n.role in ("push button", "label",
                                                               "check box", "radio button")):
            if n.role == "label" and "Text" in n.acc.get_interfaces() and n.extents() \
                    and n.extents()[3] > 100:
                continue  # the conversation view
            out.append(n)
    return out


def wait_for_language(main, chat, lang):
    expected = [(main, r, n) for r, n in MAIN_TEXTS[lang]] + \
               [(chat, r, n) for r, n in CHAT_TEXTS[lang]] + \
               [(chat, "push button", n) for n in CHAT_TOOLS[lang]]

    def missing():
        return [f"{r} {n!r}" for w, r, n in expected if not shown(w, r, n)]

    try:
        wait_for(f"alice's windows in {lang}", lambda: not missing(), 20)
    except ScenarioFailed:
        raise ScenarioFailed(f"in {lang} alice's windows do not show: {', '.join(missing())}")


def check_layout(main, chat, lang):
    faults = tool_bar_faults(main) + tool_bar_faults(chat)
    if faults:
        raise ScenarioFailed(f"in {lang}: " + "; ".join(faults))


# The login dialog's captions and buttons in each language.
LOGIN_TEXTS = {
    "zh": [("label", "用户:"), ("label", "密码:"), ("push button", "确定"),
           ("push button", "网络设置")],
    "en": [("label", "User:"), ("label", "Password:"), ("push button", "OK"),
           ("push button", "Network settings")],
}


def login_dialog_switches_language(s, carol):
    dialog = carol.window(contains="登陆", timeout=90)

    def wait_for_dialog(lang):
        def missing():
            return [f"{r} {n!r}" for r, n in LOGIN_TEXTS[lang] if not shown(dialog, r, n)]
        try:
            wait_for(f"carol's login dialog in {lang}", lambda: not missing(), 20)
        except ScenarioFailed:
            raise ScenarioFailed(f"in {lang} carol's login dialog does not show: "
                                 + ", ".join(missing()))

    wait_for_dialog("zh")
    choose_menu_item(carol, dialog, "Language", "English")
    wait_for_dialog("en")
    s.shot(carol, "login-dialog-english")
    choose_menu_item(carol, dialog, "Language", "Chinese Simplified")
    wait_for_dialog("zh")


def run(s):
    s.start_server()
    carol = s.person("carol", auto_login=False)
    carol.start()
    alice = s.person("alice")
    # Beside the chat window, which opens at its default place and size.
    place_main_window(alice, 700, 100, width=420)
    alice.start()
    main = logged_in(alice)
    chat = open_chat(alice, NICKNAMES["bob"])
    wait_for_language(main, chat, "zh")
    s.shot(alice, "chinese")
    check_layout(main, chat, "Chinese")

    choose_menu_item(alice, main, "Language", "English")
    wait_for_language(main, chat, "en")
    s.shot(alice, "english")
    check_layout(main, chat, "English")
    # Nicknames and signatures are the people's own texts.
    people = [NICKNAMES["alice"], NICKNAMES["bob"], "今天也要加油", "周五发布"]
    # The own line is the nickname and the presence text the server keeps.
    own = main.find(role="label", contains=NICKNAMES["alice"] + "(", showing=True)
    keep = ([own.name] if own else []) + people
    left = untranslated(texts_of(main), keep) + untranslated(texts_of(chat), keep)
    if left:
        raise ScenarioFailed("in English these texts are still Chinese: " + "; ".join(left))

    choose_menu_item(alice, main, "Language", "Chinese Simplified")
    wait_for_language(main, chat, "zh")
    s.shot(alice, "chinese-again")
    check_layout(main, chat, "Chinese")

    # Now under the Chinese file, the menu is 语言(L): a new user's way to
    # English gives the open chat window all English, every tool in sight.
    choose_menu_item(alice, main, "语言(L)", "English")
    wait_for_language(main, chat, "en")
    check_layout(main, chat, "English")
    left = untranslated(texts_of(chat), keep)
    if left:
        raise ScenarioFailed("through 语言(L), these texts stay Chinese: " + "; ".join(left))

    login_dialog_switches_language(s, carol)
