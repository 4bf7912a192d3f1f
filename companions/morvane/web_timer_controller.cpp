/*
 * Holds the state behind the visitor browser: the current page of web visitors and the chat
 * sessions of one of them. The paging methods keep the page number between 1 and the page count,
 * then start a load. Server calls run in a worker job, and a second callback takes over the result
 * and reports it through OnChanged; after an error the lists stay as they were. SelectVisitor
 * takes its ID from the loaded list, so a page must be loaded first.
 */
#include "companions/morvane/web_timer_controller.h"

#include "companions/morvane/morvane_texts.h"

namespace zarvelin::morvane {

TWebTimerController::TWebTimerController(TDataModule2 &data, IMorvanePrompter &prompter,
                                         const TMorvaneSession &session)
    : data_(data), prompter_(prompter), session_(session) {}

void TWebTimerController::Changed() {
  if (OnChanged) {
    OnChanged();
  }
}

std::vector<std::string> TWebTimerController::PageItems() const {
  std::vector<std::string> items;
  for (std::int32_t i = 1; i <= pageCount_; ++i) {
    items.push_back(std::to_string(i));
  }
  return items;
}

void TWebTimerController::LoadWebUserPage() {
  struct Outcome {
    std::int32_t total = 0;
    std::vector<appserver::TWebUserRow> rows;
  };
  // Shared by both callbacks, so the result outlives this method.
  auto outcome = std::make_shared<Outcome>();
  const std::int32_t user = session_.UserID;
  const std::int32_t page = pageNumber_;
  data_.Run(
      [=](TWorkerContext &ctx) {
        std::int32_t u = user;
        std::int32_t p = page;
        std::int32_t size = kVisitorsPerPage;
        outcome->total = ctx.Api().GetWebUser(u, p, size);
        // This call takes no arguments, so it must follow GetWebUser, which names the user and the
        // page.
        outcome->rows = ctx.Api().WebUserDataSet();
      },
      [this, outcome](const TJobResult &result) {
        if (!result.Ok()) {
          prompter_.ShowError(kApplicationTitle, result.Error);
          return;
        }
        // Qualified because the member PageCount() hides the free function. 21 visitors give 3
        // pages, none still give 1.
        pageCount_ = morvane::PageCount(outcome->total, kVisitorsPerPage);
        visitors_.clear();
        ++visitorsVersion_;
        for (const appserver::TWebUserRow &r : outcome->rows) {
          visitors_.push_back({std::to_string(r.WebID), ShownTime(r.LastTimer),
                               std::to_string(r.LoginCount), r.IP, r.WebAddress});
        }
        Changed();
      },
      life_);
}

void TWebTimerController::NextPage() {
  if (pageNumber_ < pageCount_) {
    ++pageNumber_;
    LoadWebUserPage();
  }
}

void TWebTimerController::PriorPage() {
  if (pageNumber_ > 1) {
    --pageNumber_;
    LoadWebUserPage();
  }
}

void TWebTimerController::ChoosePage(int index) {
  const std::int32_t page = index + 1;
  // Index -1, an empty choice, is ignored, and so is the page already shown: index 2 is page 3.
  if (index < 0 || page > pageCount_ || page == pageNumber_) {
    return;
  }
  pageNumber_ = page;
  LoadWebUserPage();
}

void TWebTimerController::SelectVisitor(int index) {
  if (index < 0 || index >= static_cast<int>(visitors_.size())) {
    return;
  }
  std::int32_t visitor = 0;
  if (!ParseInt32(visitors_[static_cast<std::size_t>(index)].WebID, &visitor)) {
    return;
  }
  auto rows = std::make_shared<std::vector<appserver::TWebTimerRow>>();
  data_.Run([=](TWorkerContext &ctx) { *rows = ctx.Api().WebTimerDataSet(visitor); },
            [this, rows](const TJobResult &result) {
              if (!result.Ok()) {
                prompter_.ShowError(kApplicationTitle, result.Error);
                return;
              }
              sessions_.clear();
              for (const appserver::TWebTimerRow &r : *rows) {
                sessions_.push_back({std::to_string(r.WebUserID), r.LoginName,
                                     ShownTime(r.BeginUserID), ShownTime(r.endUserID)});
              }
              Changed();
            },
            life_);
}

} // namespace zarvelin::morvane
