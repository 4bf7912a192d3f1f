#pragma once
// A second connection that holds a database file's write lock, as another
// program writing the file does: BEGIN IMMEDIATE at construction, released
// by Release() or the destruction (the transaction is committed, so what the
// holder wrote meanwhile stays).
#include "shared/storage/database.h"

#include <filesystem>
#include <optional>

namespace zarvelin::test {

class WriteLockHolder {
public:
  explicit WriteLockHolder(const std::filesystem::path &file) : db_(file) {
    db_->Exec("BEGIN IMMEDIATE");
  }
  ~WriteLockHolder() { Release(); }
  WriteLockHolder(const WriteLockHolder &) = delete;
  WriteLockHolder &operator=(const WriteLockHolder &) = delete;

  void Release() {
    if (db_) {
      db_->Exec("COMMIT");
      db_.reset();
    }
  }
  bool Held() const { return db_.has_value(); }

private:
  std::optional<Database> db_;
};

} // namespace zarvelin::test
