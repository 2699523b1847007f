// The control route the test hosts share (the bridge host, the stand-alone emulator program, the
// windowed host): one POST of a control action with a JSON object as its body (an empty body is
// {}), answered with the action's JSON or, when it fails, 400 and its text, each logged on stderr
// as "<who>: control <action> ok|<error>". Safe from several request threads when `run` is.
#pragma once

#include <httplib.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace plumtide::bridgehost {

using ControlRun = std::function<Expected<std::string>(const std::string& action, const json::Value& body)>;

// Answers `req` for `action` by `run`; `who` starts the log line and the error of a body that is
// not a JSON object.
inline void AnswerControl(const char* who, const std::string& action, const httplib::Request& req,
                          httplib::Response& res, const ControlRun& run) {
  auto body = json::Parse(req.body.empty() ? std::string("{}") : req.body);
  Expected<std::string> answer = body && body->is_object()
                                     ? run(action, *body)
                                     : Fail(NewError(std::string(who) + ": the body is not a JSON object"));
  std::fprintf(stderr, "%s: control %s %s\n", who, action.c_str(), answer ? "ok" : answer.error().Text().c_str());
  if (!answer) {
    res.status = 400;
    res.set_content(answer.error().Text(), "text/plain; charset=utf-8");
    return;
  }
  res.set_content(*answer, "application/json");
}

}  // namespace plumtide::bridgehost
