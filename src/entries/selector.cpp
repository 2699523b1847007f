#include "cloudflare/plain_vars.h"
#include "entries/channel.h"
#include "entries/entries.h"

namespace plumtide::entries {

PublishOutcome ActiveChannelSelector::SetActiveChannel(const Context& ctx, const domain::Target& target,
                                                       const std::string& channel) {
  const std::string normalized = NormalizeChannel(channel);
  if (normalized.empty()) return {{}, kErrInvalidChannel};
  if (!Publisher) return {{}, kErrNoPublisher};
  if (!Snapshots) return {{}, kErrNoSnapshots};
  auto snapshot = Snapshots->ReadSnapshot(ctx, target);
  if (!snapshot) return {{}, snapshot.error()};
  if (cloudflare::ReadPlainVar(snapshot->SettingsJSON, kActiveChannelVar) == normalized) {
    return {domain::Result{.State = "unchanged"}, Error()};
  }
  domain::Change change;
  change.BaseFingerprint = snapshot->Fingerprint;
  change.Vars = {{std::string(kActiveChannelVar), normalized}};
  change.Label = normalized == "wechat" ? "切换消息入口为微信" : "切换消息入口为 Telegram";
  return Settled(Publisher->Apply(ctx, target, change));
}

}  // namespace plumtide::entries
