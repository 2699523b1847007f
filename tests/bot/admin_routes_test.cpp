// The administration interface's route table, its token and https rules, its answers to
// malformed requests, and the maintenance lease, against the built bot in workerd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "bot_fixture.h"

namespace plumtide::bottest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Used both as request text and as the expected schema entry in the lease test, which compares it
// with compact JSON, so its field order and spacing matter.
constexpr char kKV[] = R"J({"name":"__kv","create":"","withoutRowid":false})J";
// A schema without tables is enough for begin and commit to succeed, so the route table needs no
// data of its own.
const std::string kEmptySchema = R"J({"schema":{"tables":[],"indexes":[]}})J";

struct Route {
  std::string method, path;
  std::optional<std::string> body;
  int ok;       // the status with a good token and the lease
  bool leased;  // a data route: needs the lease
};

// Every route the desktop's clients call, with a request that succeeds. Release comes last: it
// gives the lease back.
const std::vector<Route> kRoutes = {
    {"GET", "/admin/backup/info", {}, 200, true},
    {"GET", "/admin/backup/schema?do=butler", {}, 200, true},
    {"GET", "/admin/backup/schema?do=task&id=t1", {}, 200, true},
    {"POST", "/admin/backup/page?do=channel", std::string(R"J({"table":)J") + kKV + R"J(,"cursor":null})J", 200, true},
    {"POST", "/admin/restore/begin?do=task&id=t1", kEmptySchema, 204, true},
    {"POST", "/admin/restore/page?do=task&id=t1", std::string(R"J({"table":)J") + kKV + R"J(,"rows":[]})J", 204, true},
    {"POST", "/admin/restore/commit?do=task&id=t1", kEmptySchema, 204, true},
    {"POST", "/admin/restore/reset?do=task&id=t1", {}, 204, true},
    {"GET", "/admin/r2/list", {}, 200, true},
    {"PUT", "/admin/r2/object?key=a", "x", 204, true},
    {"GET", "/admin/r2/object?key=a", {}, 200, true},
    {"DELETE", "/admin/r2/object?key=a", {}, 204, true},
    {"GET", "/admin/mcp/status", {}, 200, false},
    {"POST", "/admin/mcp/probe", R"J({"name":"none"})J", 200, false},
    {"DELETE", "/admin/mcp/oauth/none", {}, 204, false},
    {"POST", "/admin/maintenance/acquire", R"J({"op":"export","opId":"op-00112233445566778899aabbccddeeff"})J", 200, false},
    {"POST", "/admin/maintenance/release", {}, 204, false},
};

class AdminRoutesTest : public BotTest {};

TEST_F(AdminRoutesTest, WithoutAdminTokenEveryRouteIsAPlainNotFound) {
  ASSERT_NO_FATAL_FAILURE(Install());
  std::vector<Route> routes = kRoutes;
  routes.push_back({"GET", "/", {}, 404, false});
  for (const Route& r : routes) {
    Answer a = Send({.method = r.method, .path = r.path, .body = r.body});
    EXPECT_EQ(a.status, 404) << r.method << " " << r.path;
    // The body is the same on administration paths and on "/", so the answer does not reveal that
    // the interface exists.
    EXPECT_EQ(a.body, "Not Found\n") << r.path;
    EXPECT_THAT(a.content_type, HasSubstr("text/plain")) << r.path;
  }
}

TEST_F(AdminRoutesTest, EveryRouteWithGoodWrongAndMissingTokenAndWithoutLease) {
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  for (const Route& r : kRoutes) {
    SCOPED_TRACE(r.method + " " + r.path);
    // Besides the missing and empty tokens, two near misses: one character too many would pass a
    // check that compares only the stored token's length, and one with its first character cut
    // would pass a match on the ending.
    for (std::optional<std::string> token : {std::optional<std::string>(kToken + "0"), std::optional<std::string>(),
                                             std::optional<std::string>(""), std::optional<std::string>(kToken.substr(1))}) {
      Answer a = Send({.method = r.method, .path = r.path, .body = r.body, .token = token});
      // The data rows come before the acquire row, so no lease is held when they run; 401 rather
      // than 409 shows that the token is checked first.
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.Code(), "ADMIN_UNAUTHORIZED");
    }
    // Without the lease (also with an empty operation id) a data route is refused, after the
    // token check; the others answer.
    Answer a = Send({.method = r.method, .path = r.path, .body = r.body, .op = ""});
    if (r.leased) {
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_EQ(a.Code(), "MAINTENANCE_REQUIRED");
    } else {
      // The acquire row succeeds without an operation id on the request because it carries its
      // opId in the body.
      EXPECT_EQ(a.status, r.ok) << a.body;
    }
  }
  // The acquire row above took the lease (the release with an empty id kept it); taking it again
  // extends it.
  ASSERT_NO_FATAL_FAILURE(Acquire());
  // Row order matters in this pass: the restore rows run as begin, page, commit, reset, and the
  // object is put before it is read and deleted. The release row has to stay last, or the data
  // rows after it would be refused.
  for (const Route& r : kRoutes) {
    // Token and operation id are left to Send's defaults, which are the good token and the id
    // holding the lease; the data rows could not succeed otherwise.
    Answer a = Send({.method = r.method, .path = r.path, .body = r.body});
    EXPECT_EQ(a.status, r.ok) << r.method << " " << r.path << ": " << a.body;
  }
  // Released: the data routes need the lease again.
  EXPECT_EQ(Get("/admin/backup/info").Code(), "MAINTENANCE_REQUIRED");
}

TEST_F(AdminRoutesTest, InfoNamesTheVersionAndTheButlersTasksAndBots) {
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  ASSERT_NO_FATAL_FAILURE(Acquire());
  Answer a = Get("/admin/backup/info");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json.Find("versionId")->text(), host->RunningVersion());
  // A butler that has no tasks yet gives an empty list, not an error.
  EXPECT_EQ(json::WriteCompact(*a.json.Find("taskIds")), "[]");

  ASSERT_EQ(Post("/admin/restore/begin?do=butler", R"J({"schema":{"tables":[
      {"name":"tasks","create":"CREATE TABLE tasks (id TEXT PRIMARY KEY, title TEXT)","withoutRowid":false},
      {"name":"bots","create":"CREATE TABLE bots (id TEXT PRIMARY KEY)","withoutRowid":false}],"indexes":[]}})J").status, 204);
  // The page is accepted with an empty create statement and rows without __rowid; the full
  // statement was given once, in begin.
  ASSERT_EQ(Post("/admin/restore/page?do=butler", R"J({"table":{"name":"tasks","create":"","withoutRowid":false},
      "rows":[{"id":"t2","title":"b"},{"id":"t1","title":"a"}]})J").status, 204);
  ASSERT_EQ(Post("/admin/restore/page?do=butler", R"J({"table":{"name":"bots","create":"","withoutRowid":false},
      "rows":[{"id":"b1"}]})J").status, 204);
  // Neither commit nor reset has been sent, yet the rows already show: restored pages are readable
  // before the restore is finished.
  a = Get("/admin/backup/info");
  // The ids come back in order, t1 before t2, although the page sent t2 first.
  EXPECT_EQ(json::WriteCompact(*a.json.Find("taskIds")), R"J(["t1","t2"])J");
  EXPECT_EQ(json::WriteCompact(*a.json.Find("botIds")), R"J(["b1"])J");
}

TEST_F(AdminRoutesTest, MalformedRequestsAreRefusedWithACode) {
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  // With the lease held, the refusals below come from the requests themselves and not from
  // MAINTENANCE_REQUIRED.
  ASSERT_NO_FATAL_FAILURE(Acquire());
  struct Case {
    std::string method, path, body;
    int status;
    std::string code, message;
  };
  // The code depends on the route: backup, maintenance and bucket requests answer BACKUP_INVALID,
  // the mcp probe INVALID_REQUEST. The probe's body is well-formed JSON but an array, unlike the
  // lone brace sent to the page route, which does not parse.
  const std::vector<Case> cases = {
      {"GET", "/admin/backup/schema?do=agent", "", 400, "BACKUP_INVALID", R"J(unknown durable object "agent")J"},
      {"GET", "/admin/backup/schema?do=task", "", 400, "BACKUP_INVALID", "task id is empty"},
      {"GET", "/admin/backup/schema?do=butler&id=x", "", 400, "BACKUP_INVALID", "butler id must be empty"},
      {"POST", "/admin/backup/page?do=butler", "{", 400, "BACKUP_INVALID", "malformed JSON body"},
      {"POST", "/admin/backup/page?do=butler", R"J({"table":{"name":"nope"},"cursor":null})J", 400, "BACKUP_INVALID",
       "table nope does not exist"},
      {"POST", "/admin/backup/page?do=butler", std::string(R"J({"table":)J") + kKV + R"J(,"cursor":7})J", 400,
       "BACKUP_INVALID", "cursor must be a string or null"},
      {"POST", "/admin/maintenance/acquire", R"J({"op":"export","opId":""})J", 400, "BACKUP_INVALID", "non-empty opId"},
      {"POST", "/admin/maintenance/acquire", R"J({"op":"export"})J", 400, "BACKUP_INVALID", "non-empty opId"},
      {"POST", "/admin/maintenance/acquire", R"J({"op":"copy","opId":"op-x"})J", 400, "BACKUP_INVALID",
       "unknown maintenance operation"},
      {"PUT", "/admin/r2/object?key=", "x", 400, "BACKUP_INVALID", "object key is empty"},
      {"POST", "/admin/mcp/probe", "[]", 400, "INVALID_REQUEST", ""},
  };
  for (const Case& c : cases) {
    Answer a = Send({.method = c.method, .path = c.path, .body = c.body});
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body << ": " << a.body;
    EXPECT_EQ(a.Code(), c.code) << c.path << " " << c.body;
    EXPECT_THAT(a.Text("message"), HasSubstr(c.message)) << c.path;
  }
  // Unknown routes and other methods on known paths are plain not-found answers.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/admin/backup/infos"}, {"POST", "/admin/backup/info"}, {"GET", "/admin/"}, {"PATCH", "/admin/r2/object?key=a"}}) {
    // Sent with a good token and the lease held, so the 404 comes from routing alone. A known path
    // with another method gets the same answer as an unknown path.
    Answer a = Send({.method = method, .path = path});
    EXPECT_EQ(a.status, 404) << method << " " << path;
    EXPECT_EQ(a.body, "Not Found\n");
  }
}

TEST_F(AdminRoutesTest, PlainHttpIsRefusedBeforeTheTokenIsLookedAt) {
  // Has to be set before the install, which starts the bot with these options.
  host_options.plain_http = true;
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  http::Client plain(http::ClientOptions{.timeout = std::chrono::seconds(30)});
  // Both tokens must get the same 403. Were the token checked first, the wrong one would answer
  // 401 and so tell a caller on plain http which tokens are good.
  for (std::string token : {kToken, std::string("wrong")}) {
    http::Request req;
    req.url = host->HttpURL() + "/admin/mcp/status";
    req.headers.Set("Authorization", "Bearer " + token);
    auto res = plain.Do(Background(), req);
    ASSERT_TRUE(res) << res.error().Text();
    EXPECT_EQ(res->status, 403);
    EXPECT_THAT(res->body, HasSubstr("ADMIN_UNAVAILABLE"));
  }
}

class LeaseTest : public BotTest {
 protected:
  void SetUp() override {
    BotTest::SetUp();
    // Long enough that no test here sees it end between two of its requests on a loaded machine.
    host_options.test_hooks = R"J({"leaseMs":5000})J";
  }
  // The id and the operation go into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  Answer AcquireAs(const std::string& id, const std::string& op = "export") {
    return Send({.method = "POST", .path = "/admin/maintenance/acquire", .body = R"J({"op":")J" + op + R"J(","opId":")J" + id + R"J("})J"});
  }
  // Serves as a probe for who holds the lease, but a successful call also renews it, which matters
  // wherever a test counts time.
  Answer InfoAs(const std::string& id) { return Send({.path = "/admin/backup/info", .op = id}); }
};

TEST_F(LeaseTest, BusyWhileHeldExtendedByItsHolderReleasedOnlyByItsId) {
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  Answer first = AcquireAs("op-a");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.json.Find("until")->is_string());

  Answer busy = AcquireAs("op-b", "restore");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.Code(), "MAINTENANCE_BUSY");
  EXPECT_EQ(AcquireAs("op-a").status, 200);  // the holder extends it
  // A data request under another id gets MAINTENANCE_REQUIRED even while the lease is held;
  // MAINTENANCE_BUSY is the answer to an acquire.
  EXPECT_EQ(InfoAs("op-b").Code(), "MAINTENANCE_REQUIRED");
  EXPECT_EQ(InfoAs("op-a").status, 200);

  // Another id's release leaves the lease held.
  EXPECT_EQ(Send({.method = "POST", .path = "/admin/maintenance/release", .op = "op-b"}).status, 204);
  // Release answers 204 to a stranger too, so its status does not tell whether the lease ended.
  // Only the holder's next request and the other id's acquire show it.
  EXPECT_EQ(InfoAs("op-a").status, 200);
  EXPECT_EQ(AcquireAs("op-b").Code(), "MAINTENANCE_BUSY");

  EXPECT_EQ(Send({.method = "POST", .path = "/admin/maintenance/release", .op = "op-a"}).status, 204);
  EXPECT_EQ(InfoAs("op-a").Code(), "MAINTENANCE_REQUIRED");
  EXPECT_EQ(AcquireAs("op-b").status, 200);
}

TEST_F(LeaseTest, DataRequestsRenewItAndALeftLeaseExpires) {
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  ASSERT_EQ(AcquireAs("op-a").status, 200);
  // Requests every second keep a 5 s lease alive well past its first end.
  for (int i = 0; i < 8; ++i) {
    // Eight waits of one second outlast the 5 s lease, so the later requests succeed only if the
    // earlier ones moved its end. Each wait leaves about four seconds to spare.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(InfoAs("op-a").status, 200) << i;
  }
  EXPECT_EQ(AcquireAs("op-b").Code(), "MAINTENANCE_BUSY");
  // Left alone (as by a crashed client), it ends: the last renewal came before its answer.
  std::this_thread::sleep_for(5500ms);
  // The wait of 5.5 s exceeds the lease time counted from the last successful request. The former
  // holder's id does not bring the lease back; it would have to acquire again.
  EXPECT_EQ(InfoAs("op-a").Code(), "MAINTENANCE_REQUIRED");
  // Succeeds only because the refused request just before did not revive the old lease.
  EXPECT_EQ(AcquireAs("op-b").status, 200);
}

TEST_F(LeaseTest, TheLeaseIsNoTableOfTheObjectsAndSurvivesTheirRestore) {
  ASSERT_NO_FATAL_FAILURE(InstallWithToken());
  // Taken under the fixture's own id, so that the Get and Post calls below, which send that id by
  // default, act as the holder.
  ASSERT_EQ(AcquireAs(op_id).status, 200);
  for (std::string kind : {"butler", "channel"}) {
    Answer schema = Get("/admin/backup/schema?do=" + kind);
    ASSERT_EQ(schema.status, 200) << schema.body;
    // The lease is held at this moment, yet only the __kv entry is listed, so an export built from
    // this schema does not carry the lease along.
    EXPECT_EQ(json::WriteCompact(*schema.json.Find("tables")), std::string("[") + kKV + "]") << kind;
    // Restoring an empty schema replaces the object's tables. If that swept the lease away as
    // well, the info request at the end of the loop would answer 409.
    ASSERT_EQ(Post("/admin/restore/begin?do=" + kind, kEmptySchema).status, 204);
    ASSERT_EQ(Post("/admin/restore/reset?do=" + kind, "").status, 204);
    EXPECT_EQ(Get("/admin/backup/info").status, 200) << kind;  // still leased
  }
  // A restore cannot bring a table of the lease's name.
  Answer a = Post("/admin/restore/begin?do=butler", R"J({"schema":{"tables":[{"name":"plumtide_maintenance_lease",
      "create":"CREATE TABLE plumtide_maintenance_lease (x)","withoutRowid":false}],"indexes":[]}})J");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.Code(), "BACKUP_INVALID");
  // The refused begin must not have disturbed the lease either: another id still finds it held.
  EXPECT_EQ(AcquireAs("op-b").Code(), "MAINTENANCE_BUSY");
}

}  // namespace
}  // namespace plumtide::bottest
