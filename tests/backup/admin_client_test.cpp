// The administration client against the fake interface over https on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <thread>

#include "backup/admin_client.h"
#include "backup/errors.h"
#include "support/adminemu/adminemu.h"
#include "support/byte_streams.h"
#include "support/loopback/certs.h"

namespace plumtide::backup {
namespace {

using adminemu::Answer;
using ::testing::HasSubstr;
using ::testing::Not;
using plumtide::testing::MemoryStream;
using plumtide::testing::ReadAll;

const std::string kToken = "tok-3f9c1e7a55d0b2";

// Gives null when the error carries no code, as transport failures do, so tests check for null
// before reading Code or Message where that could happen.
const domain::CodedError* Coded(const Error& e) { return As<domain::CodedError>(e); }

// Gives each test its own fake server with its own certificate authority, which the HTTP client
// trusts through ca_pem. The lease check is off, so data routes answer without an Acquire first;
// the lease rules have a test of their own that builds its server separately.
class AdminClientTest : public ::testing::Test {
 protected:
  AdminClientTest()
      : server(ca, adminemu::Server::Options{.token = kToken, .require_lease = false}),
        http(http::ClientOptions{.timeout = std::chrono::seconds(30), .ca_pem = ca.pem()}),
        client(server.URL(), kToken, "op-1", &http) {}

  // The order of these members matters. They are built from top to bottom, and each needs those
  // above it: the server and the HTTP client take the CA, and the client takes the server's URL
  // and a pointer to http. Destruction runs the other way, so http outlives the client that points
  // to it.
  testsupport::TestCA ca;
  adminemu::Server server;
  http::Client http;
  AdminClient client;
};

// Each case pairs a call with the request it must produce. The cases share one server and run in
// the order listed, so "get" has to stay ahead of "delete", which removes the object it reads.
TEST_F(AdminClientTest, RequestsCarryTheirMethodPathQueryAndHeaders) {
  Context ctx;
  struct Case {
    std::string name;
    std::function<Status()> call;
    std::string method, path, query;
    bool json_body;
  };
  TableSchema state{"state", "CREATE TABLE state (k TEXT PRIMARY KEY, v TEXT)", false};
  std::vector<std::string> rows{R"({"k":"a","__rowid":1})"};
  // The key holds a space, a slash and an ampersand, which would break a raw query. Escaped, "a
  // b/c&d" becomes "a+b%2Fc%26d"; the bot id "b 1" becomes "b+1" in the same way.
  server.WithState([](adminemu::State& s) { s.bucket["a b/c&d"] = {"xyz", "text/plain"}; });
  std::vector<Case> cases = {
      {"info", [&] { auto r = client.Info(ctx); return r ? Ok() : Fail(r.error()); },
       "GET", "/admin/backup/info", "", false},
      {"schema butler", [&] { auto r = client.Schema(ctx, "butler", ""); return r ? Ok() : Fail(r.error()); },
       "GET", "/admin/backup/schema", "do=butler", false},
      {"page", [&] { auto r = client.Page(ctx, "butler", "", state, std::nullopt); return r ? Ok() : Fail(r.error()); },
       "POST", "/admin/backup/page", "do=butler", true},
      {"restore begin", [&] { return client.RestoreBegin(ctx, "task", "t1", {state}, {}); },
       "POST", "/admin/restore/begin", "do=task&id=t1", true},
      {"restore page", [&] { return client.RestorePage(ctx, "task", "t1", state, rows); },
       "POST", "/admin/restore/page", "do=task&id=t1", true},
      {"restore commit", [&] { return client.RestoreCommit(ctx, "task", "t1", {state}, {}); },
       "POST", "/admin/restore/commit", "do=task&id=t1", true},
      {"restore reset", [&] { return client.RestoreReset(ctx, "bot", "b 1"); },
       "POST", "/admin/restore/reset", "do=bot&id=b+1", false},
      {"list", [&] { auto r = client.ListObjects(ctx); return r ? Ok() : Fail(r.error()); },
       "GET", "/admin/r2/list", "", false},
      {"get", [&] { auto r = client.GetObject(ctx, "a b/c&d"); return r ? Ok() : Fail(r.error()); },
       "GET", "/admin/r2/object", "key=a+b%2Fc%26d", false},
      {"delete", [&] { return client.DeleteObject(ctx, "a b/c&d"); },
       "DELETE", "/admin/r2/object", "key=a+b%2Fc%26d", false},
      {"acquire", [&] { return client.Acquire(ctx, "export"); },
       "POST", "/admin/maintenance/acquire", "", true},
      {"release", [&] { return client.Release(ctx); },
       "POST", "/admin/maintenance/release", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that the last logged request can only come from the call under
    // test.
    server.ClearRequests();
    Status s = c.call();
    ASSERT_TRUE(s) << s.error().Text();
    auto log = server.requests();
    ASSERT_FALSE(log.empty());
    const adminemu::Logged& r = log.back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_query, c.query);
    EXPECT_EQ(r.Header("authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.Header("x-backup-op"), "op-1");
    // Header gives an empty string for a header that was not sent. The two POST calls without a
    // body, reset and release, must therefore not claim to carry JSON.
    EXPECT_EQ(r.Header("content-type"), c.json_body ? "application/json" : "");
    if (c.json_body) {
      EXPECT_TRUE(json::Parse(r.body)) << r.body;
    }
  }
}

TEST_F(AdminClientTest, RequestBodiesHaveTheirExactForm) {
  Context ctx;
  TableSchema t{"m", "CREATE TABLE m (x)", true};
  (void)client.Page(ctx, "task", "t1", t, std::nullopt);  // the fake has no such object
  ASSERT_TRUE(client.RestoreBegin(ctx, "task", "t1", {}, {}));
  ASSERT_TRUE(client.RestorePage(ctx, "task", "t1", t, std::vector<std::string>{R"({"x":1})", R"({"x":"<"})"}));
  ASSERT_TRUE(client.Acquire(ctx, "restore"));
  auto log = server.requests();
  // The failed Page call is logged too, so it takes index 0 and the three calls after it follow in
  // order.
  ASSERT_EQ(log.size(), 4u);
  // The delimiter j is needed because the text itself contains )" after "m (x", which would end a
  // plain raw string early. A missing cursor is sent as null, not left out.
  EXPECT_EQ(log[0].body, R"j({"table":{"name":"m","create":"CREATE TABLE m (x)","withoutRowid":true},"cursor":null})j");
  // Empty lists go out as [] rather than null or a missing member.
  EXPECT_EQ(log[1].body, R"({"schema":{"tables":[],"indexes":[]}})");
  EXPECT_EQ(log[2].body, R"j({"table":{"name":"m","create":"CREATE TABLE m (x)","withoutRowid":true},"rows":[{"x":1},{"x":"<"}]})j");
  // The op comes from the argument of Acquire, the opId from the client's constructor.
  EXPECT_EQ(log[3].body, R"({"op":"restore","opId":"op-1"})");
}

// Accepts one TLS connection, keeps the request head exactly as it came and answers an empty
// schema (the fake interface's parser drops headers with empty values, so it cannot show them).
class RawHeadServer {
 public:
  explicit RawHeadServer(const testsupport::TestCA& ca) : kp_(ca.Issue({"localhost"}, {"127.0.0.1"})) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, kp_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, kp_.key.get());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // No port was set, so the system picked a free one at bind; it has to be read back before
    // URL() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is listening and the fields it reads are set. A client may
    // connect before accept runs, since the connection waits in the listen queue.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      if (SSL_accept(s) == 1) {
        char buf[4096];
        // The head can arrive in several reads, so they are joined until the blank line that ends
        // it. A GET has no body, so nothing more needs reading before the answer.
        while (head_.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(s, buf, sizeof buf);
          if (n <= 0) break;
          head_.append(buf, n);
        }
        std::string body = R"({"tables":[],"indexes":[]})";
        std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                         "Content-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
        SSL_write(s, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(s);
      }
      SSL_free(s);
      ::close(c);
    });
  }
  // If no client ever connected, the thread is still blocked in accept; on Linux, shutting down
  // the listening socket wakes it with an error. The socket and the TLS context are released only
  // after the join, because the thread uses both.
  ~RawHeadServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Valid once the answer has been read.
  const std::string& head() const { return head_; }

 private:
  testsupport::KeyPair kp_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST_F(AdminClientTest, EmptyOperationIdAndTrailingSlashes) {
  RawHeadServer raw(ca);
  // Both trailing slashes must go, or the request path would start with "///admin".
  AdminClient a(raw.URL() + "//", kToken, "", &http);
  EXPECT_EQ(a.baseURL(), raw.URL());
  ASSERT_TRUE(a.Schema(Context(), "channel", ""));
  EXPECT_TRUE(raw.head().starts_with("GET /admin/backup/schema?do=channel HTTP/1.1\r\n")) << raw.head();
  EXPECT_THAT(raw.head(), HasSubstr("\r\nX-Backup-Op:"));
  // Together with the check above, this shows that the header is sent with its name and colon but
  // nothing after them, not even the usual space. A header left out altogether would fail the
  // check above.
  EXPECT_THAT(raw.head(), Not(HasSubstr("X-Backup-Op: ")));
}

TEST_F(AdminClientTest, AnswersBecomeCodedErrors) {
  struct Case {
    Answer answer;
    std::string code, message;
  };
  // A code and message in a JSON body win over the status. Without a code the status chooses one:
  // 409, 401, 404 and 413 have their own, and the others here become BACKUP_INVALID. Without a
  // message the text names only the status, so an HTML page or 100,000 bytes of "x" never reach
  // the user. A message is taken even when the code is missing, and the token is cut out of it.
  std::vector<Case> cases = {
      {{409, "", "text/plain"}, "MAINTENANCE_REQUIRED", "admin request returned HTTP 409"},
      {{502, "<html><body>Bad gateway</body></html>", "text/html"}, "BACKUP_INVALID", "admin request returned HTTP 502"},
      {{401, "", "text/plain"}, "ADMIN_UNAUTHORIZED", "admin request returned HTTP 401"},
      {{404, "not found", "text/plain"}, "ADMIN_UNAVAILABLE", "admin request returned HTTP 404"},
      {{413, "{}"}, "BACKUP_OBJECT_TOO_LARGE", "admin request returned HTTP 413"},
      {{409, R"({"code":"MAINTENANCE_BUSY","message":"held by op-9"})"}, "MAINTENANCE_BUSY", "held by op-9"},
      {{500, R"({"code":"BACKUP_INVALID","message":"bad token )" + kToken + R"( in use"})"},
       "BACKUP_INVALID", "bad token <redacted> in use"},
      {{400, R"({"message":"no code"})"}, "BACKUP_INVALID", "no code"},
      {{302, "", "text/plain", {{"Location", "https://127.0.0.1:1/elsewhere"}}}, "BACKUP_INVALID",
       "admin request returned HTTP 302"},
      {{500, std::string(100000, 'x'), "text/plain"}, "BACKUP_INVALID", "admin request returned HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    server.ClearRequests();
    server.Script("GET", "/admin/backup/schema", c.answer);
    auto r = client.Schema(Context(), "butler", "");
    ASSERT_FALSE(r);
    const auto* coded = Coded(r.error());
    ASSERT_NE(coded, nullptr) << r.error().Text();
    EXPECT_EQ(coded->Code, c.code);
    EXPECT_EQ(coded->Message, c.message);
    EXPECT_EQ(server.requests().size(), 1u);  // no redirect followed, nothing repeated
  }
}

TEST_F(AdminClientTest, UndecodableAnswer) {
  server.Script("GET", "/admin/backup/info", Answer{200, "<html>", "text/html"});
  auto r = client.Info(Context());
  ASSERT_FALSE(r);
  ASSERT_NE(Coded(r.error()), nullptr);
  EXPECT_EQ(Coded(r.error())->Code, "BACKUP_INVALID");
  // Only the part before the JSON reader's own words is compared, so those may change freely.
  EXPECT_THAT(Coded(r.error())->Message, HasSubstr("decode /admin/backup/info response: "));
}

TEST_F(AdminClientTest, ListingFollowsCursorsAndRefusesARepeatedOne) {
  server.WithState([](adminemu::State& s) {
    // With two objects to a page, five objects take three requests: k0 and k1, k2 and k3, then k4.
    // The second request therefore carries the last key of the first page, "cursor=k1". The object
    // ki is i bytes long, which is why k4 is listed with size 4.
    s.list_objects = 2;
    for (int i = 0; i < 5; ++i) s.bucket[fmt::format("k{}", i)] = {std::string(i, 'x'), ""};
  });
  auto all = client.ListObjects(Context());
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ((*all)[4], (ObjectInfo{"k4", 4, ""}));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.requests()[1].raw_query, "cursor=k1");

  // An empty cursor ends the listing just as null does; following it would ask for the first page
  // again.
  server.Script("GET", "/admin/r2/list", Answer{200, R"({"objects":[{"key":"x","size":1}],"next":""})"});
  auto ended = client.ListObjects(Context());
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->size(), 1u);

  // The repeated cursor is not the one just before it: "a" comes back after "b". Comparing with
  // the previous cursor alone would miss this loop and keep asking.
  for (const char* next : {"a", "b", "a"}) {
    server.Script("GET", "/admin/r2/list", Answer{200, fmt::format(R"({{"objects":[],"next":"{}"}})", next)});
  }
  auto looped = client.ListObjects(Context());
  ASSERT_FALSE(looped);
  EXPECT_EQ(Coded(looped.error())->Message, "artifact list cursor did not advance: \"a\"");

  // Pages without objects, each with a fresh cursor: as many as the limit in a row go on, one
  // more ends the listing.
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // With extra 0, exactly kEmptyAnswersLimit empty pages come first and the page with the object
    // is still reached. With extra 1 there is one more empty page, and the listing fails although
    // no cursor was repeated.
    for (int i = 0; i < kEmptyAnswersLimit + extra; ++i) {
      server.Script("GET", "/admin/r2/list", Answer{200, fmt::format(R"({{"objects":[],"next":"e{}"}})", i)});
    }
    server.Script("GET", "/admin/r2/list", Answer{200, R"({"objects":[{"key":"x","size":1}],"next":null})"});
    auto listed = client.ListObjects(Context());
    if (extra == 0) {
      ASSERT_TRUE(listed) << listed.error().Text();
      EXPECT_EQ(listed->size(), 1u);
    } else {
      ASSERT_FALSE(listed);
      ASSERT_NE(Coded(listed.error()), nullptr) << listed.error().Text();
      EXPECT_EQ(Coded(listed.error())->Message,
                fmt::format("artifact list cursor went on for {} pages without objects", kEmptyAnswersLimit));
    }
    // A refused listing may stop before it has asked for all the scripted pages; the rest must not
    // answer a later request.
    server.ClearScripts();
  }
}

// The cursor read from the end of a page's text alone: where it is known, the decoded page names
// the same one; any other shape of the end leaves it unknown.
TEST(GuessPageNextTest, AKnownGuessIsWhatTheDecodedPageNames) {
  struct Case {
    std::string text;
    bool known;
  };
  // A known guess can also mean that there is no further page, as with null and the empty string.
  // Names match whatever their case, and the member must be the last one at the top level: a
  // "next" inside a row, inside a string or ahead of "rows" leaves the guess unknown. So does a
  // value with an escape, even where decoding would work.
  const std::vector<Case> cases = {
      {R"({"rows":[{"__rowid":1}],"next":"1"})", true},
      {R"({"rows":[],"next":null})", true},
      {R"({"rows":[],"next":""})", true},
      {R"({"next":"7"})", true},
      {"{ \"rows\" : [] ,\n \"Next\" : \"12\" }\n", true},
      {R"({"rows":[],"next":"a","NEXT":"b"})", true},      // the last of a repeated name
      {R"({"rows":[],"x":",\"next\":\"5\"}"})", false},  // inside a string
      {R"({"rows":[{"next":"5"}]})", false},               // a row's member
      {R"({"rows":[],"next":"a\"b"})", false},            // escapes are the decoder's
      {R"({"rows":[],"next":"a\\"})", false},
      {R"({"rows":[],"next":5})", false},
      {R"({"rows":[],"next2":"5"})", false},
      {R"({"rows":[],"xnext":"5"})", false},
      {R"({"next":"5","rows":[]})", false},
      {R"("next":"5"})", false},
      {"", false},
      {"}", false},
      {R"("})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NextGuess guess = GuessPageNext(c.text);
    EXPECT_EQ(guess.known, c.known);
    // Some of the texts with an unknown guess are not valid JSON, so there is no decoded page to
    // compare with.
    if (!guess.known) continue;
    auto page = AdminClient::DecodePage(c.text);
    ASSERT_TRUE(page) << page.error().Text();
    // The decoded page may hold an empty cursor where the guess holds none; both mean the end, so
    // they are brought to the same form first.
    std::optional<std::string> named = page->next && !page->next->empty() ? page->next : std::nullopt;
    EXPECT_EQ(guess.next, named);
  }
}

// A success answer is held only up to a stated size; past it the call fails, naming the limit.
TEST_F(AdminClientTest, AnAnswerPastTheLimitIsRefused) {
  // The run of "r" alone fills the limit, and the text around it adds 10 bytes before and 15
  // after, so the answer is 25 bytes too long. It is otherwise a well-formed answer, so only its
  // size can be the reason for the refusal.
  std::string rows = R"({"rows":[")" + std::string(kAnswerBodyLimit, 'r') + R"("],"next":null})";
  server.Script("POST", "/admin/backup/page", Answer{200, std::move(rows)});
  auto page = client.Page(Context(), "butler", "", TableSchema{"state", "CREATE TABLE state (a)", false}, std::nullopt);
  ASSERT_FALSE(page);
  ASSERT_NE(Coded(page.error()), nullptr) << page.error().Text();
  EXPECT_EQ(Coded(page.error())->Code, "BACKUP_INVALID");
  // 134217728 is 128 MiB. The number is written out, so a change of the limit shows up here.
  EXPECT_EQ(Coded(page.error())->Message, "/admin/backup/page response is larger than 134217728 bytes");
}

// A page's rows are counted as they are decoded: a page of many tiny rows, well within the
// answer's size, would cost a string each, many times its text, and is refused past a fixed
// bound; genuine pages, one very large row among them, pass.
TEST_F(AdminClientTest, APageWhoseRowsTakeTooMuchMemoryIsRefused) {
  const TableSchema state{"state", "CREATE TABLE state (a)", false};
  // Builds a page of n equal rows. The reserved size counts each row with its comma, and the 32
  // extra bytes cover the 22 of the surrounding text, so the string does not have to grow while it
  // is filled.
  auto page_of = [](size_t n, const std::string& row) {
    std::string text = R"({"rows":[)";
    text.reserve(n * (row.size() + 1) + 32);
    for (size_t i = 0; i < n; ++i) {
      if (i) text += ',';
      text += row;
    }
    return text + R"(],"next":"7"})";
  };
  struct Case {
    std::string name;
    std::string text;
    size_t rows;  // 0: refused
  };
  // The texts are far smaller than what their rows cost: 3,000,000 rows of "{}" make only about 9
  // MB of text. In the second case each row is 6 + 92 + 2 = 100 bytes, about 101 MB in all, still
  // below the answer limit. The last two cases show that neither many kilobytes in a row nor one
  // huge row is refused by itself.
  const std::vector<Case> cases = {
      {"3,000,000 empty rows", page_of(3000000, "{}"), 0},
      // Refused by the memory its row strings take (the list of rows alone fits).
      {"1,000,000 rows of 100 bytes", page_of(1000000, R"({"t":")" + std::string(92, 't') + R"("})"), 0},
      {"500 rows of 8 KiB", page_of(500, R"({"t":")" + std::string(8 << 10, 't') + R"("})"), 500},
      {"one row of 60 MiB", page_of(1, R"({"t":")" + std::string(60 << 20, 't') + R"("})"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If a text were over the answer limit, the call would fail for its size and the row bound
    // would go untested.
    ASSERT_LT(c.text.size(), kAnswerBodyLimit);
    server.Script("POST", "/admin/backup/page", Answer{200, c.text});
    auto page = client.Page(Context(), "butler", "", state, std::nullopt);
    if (c.rows == 0) {
      ASSERT_FALSE(page);
      ASSERT_NE(Coded(page.error()), nullptr) << page.error().Text();
      EXPECT_EQ(Coded(page.error())->Code, "BACKUP_INVALID");
      EXPECT_EQ(Coded(page.error())->Message,
                "decode /admin/backup/page response: the rows take more than 134217728 bytes of memory");
    } else {
      ASSERT_TRUE(page) << page.error().Text();
      EXPECT_EQ(page->rows.size(), c.rows);
      EXPECT_EQ(page->next, "7");
    }
  }
}

// The page is split by the grammar and each row read by itself: the same rows and cursor as the
// JSON reader gives for the whole text, the same refusals.
TEST(DecodePageTest, RowsAndCursorAsTheReaderGivesThem) {
  struct Case {
    std::string text;
    std::vector<std::string> rows;
    std::optional<std::string> next;
    std::string error;  // a part of the message, when refused
  };
  // More top-level members than the split keeps while it checks the grammar: they are read again.
  const std::string many_members = [] {
    std::string t = "{";
    for (int i = 0; i < 100; ++i) t += "\"pad" + std::to_string(i) + "\":[" + std::to_string(i) + "],";
    // Both names come twice after the hundred others, and the last of each must win: the row
    // {"b":2} and the cursor "z".
    return t + R"("rows":[{"a":1}],"next":"a","rows":[{"b":2}],"next":"z"})";
  }();
  const std::vector<Case> cases = {
      {many_members, {R"({"b":2})"}, "z", ""},
      {R"( { "rows" : [ {"a" : 1, "b":[ 1 , 2 ]} , null , {"a":1,"a":2} ] , "next" : "9" } )",
       {R"({"a":1,"b":[1,2]})", "null", R"({"a":2})"}, "9", ""},
      {R"({"ROWS":[{"x":"\u00e9\ud83d\ude00<"}],"Next":null})", {"{\"x\":\"\xc3\xa9\xf0\x9f\x98\x80\\u003c\"}"},
       std::nullopt, ""},
      {R"({"rows":[{"a":1}],"r\u006fws":[{"b":2}],"next":"a","next":"b"})", {R"({"b":2})"}, "b", ""},
      {"{\"rows\":[{\"x\":\"\xff\"}]}", {"{\"x\":\"\xef\xbf\xbd\"}"}, std::nullopt, ""},
      {R"({"rows":null,"other":{"deep":[[[]]]}})", {}, std::nullopt, ""},
      {R"([1,2])", {}, std::nullopt, "want an object"},
      {R"({"rows":{}})", {}, std::nullopt, "field rows: want a list"},
      {R"({"rows":[],"next":5})", {}, std::nullopt, "field next: want a string"},
      {R"({"rows":[{"a":1}],)", {}, std::nullopt, "decode /admin/backup/page response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto page = AdminClient::DecodePage(c.text);
    // An empty error marks a text that must decode; otherwise the rows and next of the case are
    // not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(page);
      EXPECT_THAT(Coded(page.error())->Message, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_EQ(page->rows, c.rows);
    EXPECT_EQ(page->next, c.next);
  }
}

// The grammar's scan of strings goes sixteen bytes at a time: whatever byte needs a look of its
// own, wherever it falls in a block and in whichever string, the page is taken or refused as the
// reader takes or refuses it, and its rows are the reader's.
TEST(DecodePageTest, EveryByteOfAStringIsSeenWhereverItFalls) {
  const std::vector<std::string> specials = {"\\\"", "\\\\", "\\u0041", "\\n", "]}", ",[{", "\xc3\xa9", "\x01", "\x1f"};
  for (const std::string& special : specials) {
    for (size_t at = 0; at <= 40; ++at) {
      // The filler is 40 bytes in all, so moving the special text from 0 to 40 tries 41 starting
      // places, more than two full blocks of sixteen. A two-byte escape thus also falls across the
      // border between blocks, with its backslash at the end of one and its second byte in the
      // next.
      const std::string text = std::string(at, 'a') + special + std::string(40 - at, 'b');
      // The same text stands in four places: a value, an entry of a nested list, a member name and
      // the cursor.
      const std::string page = fmt::format(R"({{"rows":[{{"s":"{0}","n":[1,"{0}"]}},{{"{0}":2}}],"next":"{0}"}})", text);
      SCOPED_TRACE(page);
      auto want = json::Parse(page);
      auto got = AdminClient::DecodePage(page);
      // The JSON reader decides what is right here, so the test keeps no list of valid and invalid
      // texts. Of the specials, only the bare control bytes \x01 and \x1f make a page invalid.
      ASSERT_EQ(bool(got), bool(want));
      if (!want) {
        // A control inside a string: the grammar stops just past the first one.
        EXPECT_THAT(Coded(got.error())->Message, HasSubstr(fmt::format("invalid JSON at offset {}", page.find(special) + 1)));
        continue;
      }
      std::vector<std::string> rows;
      for (const json::Member& row : want->Find("rows")->members()) rows.push_back(json::WriteCompact(row.value));
      EXPECT_EQ(got->rows, rows);
      EXPECT_EQ(got->next, want->Find("next")->text());
    }
  }
}

TEST_F(AdminClientTest, ObjectsStreamBothWays) {
  std::string big;
  // Each line is 15 digits and a newline, 16 bytes, so 5 MiB takes 327,680 lines. As the lines all
  // differ, a piece that was lost, repeated or moved would show in the comparison.
  for (int i = 0; i < (5 << 20) / 16; ++i) big += fmt::format("{:015d}\n", i);
  MemoryStream up(big);
  ASSERT_TRUE(client.PutObject(Context(), "files/big.bin", static_cast<int64_t>(big.size()), "application/x-test", up));
  // More than one read means that the body is taken from the source in pieces, not in one call for
  // the whole object.
  EXPECT_GT(up.reads, 1);
  auto stored = server.Snapshot().bucket["files/big.bin"];
  EXPECT_EQ(stored.data, big);
  EXPECT_EQ(stored.contentType, "application/x-test");

  auto down = client.GetObject(Context(), "files/big.bin");
  ASSERT_TRUE(down) << down.error().Text();
  EXPECT_EQ(ReadAll(**down), big);
  EXPECT_TRUE((*down)->Close());

  // Closing early ends the transfer.
  auto early = client.GetObject(Context(), "files/big.bin");
  ASSERT_TRUE(early);
  char buf[100];
  // Takes at most 100 bytes of the 5 MiB, so Close has to give up a transfer that is still far
  // from its end.
  ASSERT_TRUE((*early)->Read(buf, sizeof buf));
  EXPECT_TRUE((*early)->Close());
}

TEST_F(AdminClientTest, PutSendsExactlyItsSize) {
  MemoryStream untouched("never read");
  ASSERT_TRUE(client.PutObject(Context(), "empty", 0, "", untouched));
  // With a size of 0 the source must not be touched at all, whatever it holds.
  EXPECT_EQ(untouched.reads, 0);
  auto r = server.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.Header("content-length"), "0");
  EXPECT_EQ(r.Header("content-type"), "");

  MemoryStream longer("0123456789");
  // The given size rules, not the length of the source: of ten bytes the first four are sent, and
  // the call succeeds.
  ASSERT_TRUE(client.PutObject(Context(), "part", 4, "", longer));
  EXPECT_EQ(server.Snapshot().bucket["part"].data, "0123");

  // The other way round is an error: four bytes were announced and only two exist. The server must
  // not keep the partial object either.
  MemoryStream shorter("01");
  auto s = client.PutObject(Context(), "short", 4, "", shorter);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().Text(), HasSubstr("ended after 2 of 4 bytes"));
  EXPECT_FALSE(server.Snapshot().bucket.contains("short"));
}

TEST_F(AdminClientTest, MissingAndFailingObjects) {
  auto missing = client.GetObject(Context(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Coded(missing.error())->Code, "BACKUP_INVALID");
  // The client names the missing key here instead of giving the general text with the HTTP status.
  EXPECT_EQ(Coded(missing.error())->Message, "artifact \"gone\" is missing");

  // The key is still absent, but a refusal with its own code must be passed on and not be reported
  // as a missing object.
  server.Script("GET", "/admin/r2/object", Answer{409, R"({"code":"MAINTENANCE_REQUIRED","message":"no lease"})"});
  auto refused = client.GetObject(Context(), "gone");
  ASSERT_FALSE(refused);
  EXPECT_EQ(Coded(refused.error())->Code, "MAINTENANCE_REQUIRED");

  server.Script("PUT", "/admin/r2/object", Answer{413, R"({"code":"BACKUP_OBJECT_TOO_LARGE","message":"too big"})"});
  MemoryStream body("abc");
  auto put = client.PutObject(Context(), "k", 3, "", body);
  ASSERT_FALSE(put);
  EXPECT_EQ(Coded(put.error())->Code, "BACKUP_OBJECT_TOO_LARGE");
}

TEST_F(AdminClientTest, TokenGoesOnlyToHttpsWithoutUserInformation) {
  // Takes what follows the last colon, since the one after "https" comes first.
  std::string port = server.URL().substr(server.URL().rfind(':') + 1);
  // The five bases are wrong in one way each: plain http, user information, a query, no scheme,
  // and no host. Those with a port point at the running fake server, so a request sent by mistake
  // would appear in its log.
  for (std::string base : {"http://127.0.0.1:" + port, "https://user:" + kToken + "@127.0.0.1:" + port,
                           "https://127.0.0.1:" + port + "?x=1", "127.0.0.1:" + port, std::string("https://")}) {
    SCOPED_TRACE(base);
    server.ClearRequests();
    AdminClient bad(base, kToken, "op", &http);
    auto r = bad.Info(Context());
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("backup: build admin request: "));
    // The second base contains the token itself, so an error that quoted the address would give it
    // away.
    EXPECT_THAT(r.error().Text(), Not(HasSubstr(kToken)));
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(AdminClientTest, TransportFailuresAndCancellation) {
  // Nothing is expected to listen on port 1, so the connection fails before any HTTP answer
  // exists. That is why the error has no code, unlike the refusals that the server sends.
  AdminClient nobody("https://127.0.0.1:1", kToken, "op", &http);
  auto r = nobody.Info(Context());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), HasSubstr("backup: admin request: "));
  EXPECT_EQ(Coded(r.error()), nullptr);

  auto c = WithCancel(Context());
  // Cancelled before the call starts, so the outcome does not depend on timing.
  c.cancel();
  auto canceled = client.Info(c.ctx);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(canceled.error().SameAs(kErrCanceled));

  // Cancelled while the object is still arriving.
  server.Script("GET", "/admin/r2/object", Answer{200, std::string(1000, 'x'), "application/octet-stream", {},
                                                  std::chrono::milliseconds(300)});
  // The deadline of 50 ms has to stay well below the 300 ms delay of the scripted answer, or the
  // object could arrive in time. The error must be the deadline's own, not the one for a cancelled
  // call.
  auto d = WithTimeout(Context(), std::chrono::milliseconds(50));
  auto late = client.GetObject(d.ctx, "k");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().SameAs(kErrDeadlineExceeded)) << late.error().Text();
}

// Leaves the lease check on, unlike the fixture's server. Two clients share the token and differ
// only in their operation id, which is what the server tells lease holders apart by; the third has
// the right id but the wrong token.
TEST(AdminClientLease, DataRoutesNeedTheLeaseOfTheirOperation) {
  testsupport::TestCA ca;
  adminemu::Server server(ca, adminemu::Server::Options{.token = kToken});
  http::Client http(http::ClientOptions{.timeout = std::chrono::seconds(30), .ca_pem = ca.pem()});
  AdminClient mine(server.URL(), kToken, "op-1", &http);
  AdminClient other(server.URL(), kToken, "op-2", &http);
  AdminClient wrong(server.URL(), "not-the-token", "op-1", &http);
  Context ctx;

  auto before = mine.Info(ctx);
  ASSERT_FALSE(before);
  EXPECT_EQ(Coded(before.error())->Code, "MAINTENANCE_REQUIRED");
  ASSERT_TRUE(mine.Acquire(ctx, "export"));
  EXPECT_TRUE(mine.Acquire(ctx, "export"));  // extends
  auto busy = other.Acquire(ctx, "restore");
  ASSERT_FALSE(busy);
  EXPECT_EQ(Coded(busy.error())->Code, "MAINTENANCE_BUSY");
  EXPECT_TRUE(mine.Info(ctx));
  // Asked while op-1 holds the lease, so the refusal can only come from the token.
  auto unauthorized = wrong.Info(ctx);
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(Coded(unauthorized.error())->Code, "ADMIN_UNAUTHORIZED");
  ASSERT_TRUE(other.Release(ctx));  // not its lease: nothing changes
  EXPECT_TRUE(mine.Info(ctx));
  ASSERT_TRUE(mine.Release(ctx));
  // Once the holder has released it, the data route is closed again, even to the same operation.
  EXPECT_FALSE(mine.Info(ctx));
}

}  // namespace
}  // namespace plumtide::backup
