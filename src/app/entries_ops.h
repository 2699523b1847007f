// The chat entries as the service object holds them: the entry service behind the service's
// EntriesService interface, and the entry service's publisher and snapshot reader over the
// service's own. Each adapter only forwards and converts; it is as safe for concurrent use as
// what it wraps.
#pragma once

#include <memory>

#include "app/interfaces.h"
#include "entries/entries.h"

namespace plumtide::app {

std::shared_ptr<EntriesService> NewEntriesAdapter(std::shared_ptr<entries::EntryService> service);
std::shared_ptr<entries::EntryPublisher> NewEntryPublisher(std::shared_ptr<PublishService> publish);
std::shared_ptr<entries::SnapshotReader> NewEntrySnapshots(std::shared_ptr<SnapshotReader> snapshots);

// The page's messages of a WeChat login's end.
inline constexpr std::string_view kLoginPublished = "登录成功，微信凭据已发布";
inline constexpr std::string_view kLoginResumeSuffix = "；可在恢复操作中继续";
inline constexpr std::string_view kLoginPublishFailed = "凭据发布失败；可在恢复操作中继续";
inline constexpr std::string_view kLoginFailed = "登录失败，请重试";
inline constexpr std::string_view kLoginCancelled = "登录已取消";

}  // namespace plumtide::app
