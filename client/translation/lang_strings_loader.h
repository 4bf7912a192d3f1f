#pragma once
// Loading the run-time string table (shared/base/lang_strings.h) from the
// section "strings" of the current language file.
//
// The program calls LoadLangStrings once at start-up, before the first form
// exists; the language menu calls it again after a language change. Each
// call publishes a new immutable table, so a receive thread that is looking
// a text up keeps reading the table it started with.
//
// Thread: UI thread.
namespace zarvelin {

// Reads every key=text line of [strings] of GetLangFileName() into the
// string table (texts in UTF-8, the first of duplicate keys wins, a text may
// hold '='). A missing file or section gives an empty table.
void LoadLangStrings();

} // namespace zarvelin
