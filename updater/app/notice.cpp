/*
 * Builds the notice request, runs one fetch on the notice thread through an injected fetcher, and
 * hands the outcome to the dialog through a DialogLink. RunNoticeFetch splits the URL, builds the
 * GET text and calls the fetcher. Deliver then posts the cut body, or a zero parameter on failure.
 * Deliver and Detach share the link's mutex, so a Detach waits for a delivery already running.
 */
#include "updater/app/notice.h"

#include <utility>

#include "platform/charset.h"
#include "updater/app/dialog.h"
#include "updater/config/endpoints.h"
#include "updater/config/settings.h"
#include "updater/log/log.h"

namespace kestra::app {

std::string NoticeRequest(std::string_view host, std::string_view path) {
  std::string request = "GET ";
  request += path;
  request += " HTTP/1.1\r\nHost: ";
  request += host;
  request += "\r\nAccept-Encoding: gzip\r\nConnection: Close\r\n\r\n";
  return request;
}

std::string BoundNoticeBody(std::string body) {
  return platform::charset::CutGbk(std::move(body), kMaxNoticeBytes);
}

void DialogLink::Deliver(const NoticeFetchResult& result) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The check is made under the lock, so after Detach, or once the dialog has ended, nothing is
  // posted or logged.
  if (dialog_ == nullptr || dialog_->ended()) return;
  if (result.ok) {
    dialog_->Post(kMsgNoticeText, 0, NewTextParam(BoundNoticeBody(result.body)));
    LogInfo("Patch维护公告下载完成");
  } else {
    LogError("Patch维护公告下载失败!");
    // Why: a refused status, a socket error, or a body that would not decode.
    if (!result.error.empty()) LogError("%s", result.error.c_str());
    dialog_->Post(kMsgNoticeText, 0, 0);
  }
}

void DialogLink::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  dialog_ = nullptr;
}

std::string NoticeUrl(std::string_view install_root) {
  return config::ReadSetting(install_root, "", "Setting", "InfoURL",
                             config::endpoints::DefaultNoticeUrl());
}

void RunNoticeFetch(const std::shared_ptr<DialogLink>& link, const std::string& url,
                    const NoticeFetcher& fetch) {
  config::SplitUrlResult split = config::SplitUrl(url);
  NoticeFetchResult result;
  // With no fetcher the result stays default (ok false, empty error), so Deliver takes the failure
  // path and posts 0.
  if (fetch) result = fetch(split, NoticeRequest(split.host, split.path));
  link->Deliver(result);
}

}  // namespace kestra::app
