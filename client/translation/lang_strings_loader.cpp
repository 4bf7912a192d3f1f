/*
 * Reads the strings section of the current language file into the string table, looking the file
 * name up afresh on each call.
 */
#include "client/translation/lang_strings_loader.h"

#include "client/translation/lang_files.h"
#include "shared/base/ini_file.h"
#include "shared/base/lang_strings.h"

namespace zarvelin {

void LoadLangStrings() {
  IniFile langFile(GetLangFileName());
  SetLangStrings(langFile.ReadSectionValues("strings"));
}

} // namespace zarvelin
