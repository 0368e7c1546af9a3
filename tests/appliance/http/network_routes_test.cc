// The network console's routes and the password-endpoint routes over real
// TLS through curl: an owner with networks "north" and "south", north's own
// administrator, and a person whose Mac enrolls with an account grant and
// reports.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "appliance/identity/human_identity_service.h"
#include "appliance/identity/software_authenticator.h"
#include "base/digest.h"
#include "http_test_support.h"
#include "support/free_port.h"

namespace varnholt::appliance::testing {
namespace {

using nlohmann::json;

// Runs the console and endpoint routes end to end and compares whole answers, with ids, passwords
// and times masked by fixed letters. The fixture first bootstraps the owner, who creates two
// networks over HTTP and invites north's administrator; the tests then act as one of these people
// through admin, or as a native client through endpoint. Effects that an answer cannot show are
// read from the database with scalar and count. The last part lays out a Mac's file tree under a
// temporary root and runs the built launcher against the served appliance, whose port and origin
// must therefore be settled before it starts.
constexpr const char* kForeignOrigin = "https://evil.example";
// These bodies are compared byte for byte, so a refusal that gave more detail than its fixed
// sentence would fail the tests.
const std::string kValidation = R"({"error":"Check the required fields and their format."})";
const std::string kUnauthenticated = R"({"error":"authentication failed"})";
const std::string kForbidden = R"({"error":"authorization failed"})";
const std::string kResetMessage =
    R"({"message":"If this account is active, your admin will see a reset request. Contact them )"
    R"(to verify your identity and receive a new password."})";

// The cookie field holds the complete name=value pair, ready for a cookie header, while csrf is
// the bare token.
struct Person {
  std::string cookie;
  std::string csrf;
};

// Signs in an owner and north's administrator before each test and offers one helper per kind of
// caller. People sign up through the identity service directly; their console requests then go
// over HTTP.
class NetworkRoutesTest : public ServedAppliance {
 protected:
  // Both values are read by config() when SetUp serves the appliance, so they have to be set in
  // the constructor; setting them after the base SetUp would have no effect.
  NetworkRoutesTest() {
    network_base_domain_ = "corp.example";
    plain_secrets_ = false;
  }

  // The order is fixed: the appliance must be served before the owner can be bootstrapped, the
  // owner's session is needed to create networks, and north must exist before its administrator is
  // invited.
  void SetUp() override {
    ServedAppliance::SetUp();
    identity::SessionIssue issue =
        bootstrap_first_admin("olive@acme.test", "Olive Owner", key("olive@acme.test"));
    owner_ = {"varnholt_session=" + issue.token, issue.csrf_token};
    // The bootstrap's own network, "acme". It later serves as a network the owner belongs to and
    // north's administrator does not.
    home_ = issue.principal.tenant_id;

    HttpAnswer north = admin("POST", "/v1/networks", R"({"slug":"north","display_name":"North"})");
    // A failed ASSERT returns from SetUp, so an error body is not searched for a tenant id.
    ASSERT_EQ(north.status, 201) << north.body;
    north_ = json::parse(north.body)["tenant_id"];
    south_ = json::parse(admin("POST", "/v1/networks", R"({"slug":"south","display_name":"South"})")
                             .body)["tenant_id"];
    bea_ = accept(invite("bea@north.test", "admin", north_), "bea@north.test");
  }

  // Gives one software authenticator per email, made on first use and kept for the rest of the
  // test. The map holds pointers, so a returned reference stays valid when other people are added.
  // The origin is read at that first use, which is why a subclass must set admin_origin_ in its
  // constructor.
  identity::testing::SoftwareAuthenticator& key(const std::string& email) {
    auto& slot = keys_[email];
    if (!slot)
      slot = std::make_unique<identity::testing::SoftwareAuthenticator>("localhost", admin_origin_);
    return *slot;
  }

  // An invitation issued by the owner in `network`; its token.
  std::string invite(const std::string& email, const std::string& role,
                     const std::string& network) {
    // The owner's session started in another network, so the network header decides where the
    // invitation lands. The email is also used as display name, and both are pasted into the JSON
    // unescaped, so pass plain text without quotes.
    HttpAnswer answer =
        curl("POST", "/v1/team/invites",
             joined(person_headers(owner_, network, true),
                    body_arguments(R"({"email":")" + email + R"(","display_name":")" + email +
                                   R"(","role":")" + role + R"("})")));
    // This records the status and goes on; a refusal has no token member, and the conversion below
    // then throws, which ends the test too.
    EXPECT_EQ(answer.status, 201) << answer.body;
    return json::parse(answer.body)["token"];
  }

  // Redeems an invitation without HTTP: the service opens a ceremony, the person's authenticator
  // answers its options, and completing it yields a session. The challenge id ties the two halves
  // together, so both calls must use the same token and ceremony.
  Person accept(const std::string& token, const std::string& email) {
    identity::HumanIdentityService& identity = *runtime_->identity();
    Timestamp now = Timestamp::now_utc();
    identity::AuthCeremony ceremony = identity.begin_human_invite(token, now);
    identity::SessionIssue issue = identity.complete_human_invite(
        token, ceremony.challenge_id, key(email).create(ceremony.options), now);
    return {"varnholt_session=" + issue.token, issue.csrf_token};
  }

  // An empty network leaves out the x-network-id header, so the session's own network applies.
  // Origin and CSRF token are added for mutations alone, as a browser console would send them; the
  // guard tests build their headers by hand when one of these has to be missing.
  std::vector<std::string> person_headers(const Person& person, const std::string& network,
                                          bool mutation) {
    std::vector<std::string> headers = {"-H", "cookie: " + person.cookie};
    if (!network.empty()) headers.insert(headers.end(), {"-H", "x-network-id: " + network});
    if (mutation) {
      headers.insert(headers.end(),
                     {"-H", "origin: " + admin_origin_, "-H", "x-csrf-token: " + person.csrf});
    }
    return headers;
  }

  // A console request as `person` (the owner by default) in `network`.
  HttpAnswer admin(const std::string& method, const std::string& path, const std::string& body = "",
                   const Person* person = nullptr, const std::string& network = "") {
    // Whatever is not a GET counts as a mutation and gets the origin and CSRF headers.
    const bool mutation = method != "GET";
    std::vector<std::string> args = person_headers(person ? *person : owner_, network, mutation);
    // An empty body adds no body arguments, so such a request also goes out without a content
    // type.
    if (!body.empty()) args = joined(args, body_arguments(body));
    return curl(method, path, args);
  }

  // A password-endpoint request, as a native client (no origin) unless one
  // is given.
  HttpAnswer endpoint(const std::string& method, const std::string& path,
                      const std::string& body = "", const std::string& token = "",
                      const std::string& origin = "") {
    // Endpoint requests carry no cookie and no CSRF token; identity comes from the bearer token
    // alone. Passing an origin turns the call into one made by a web page.
    std::vector<std::string> args;
    if (!token.empty()) args.insert(args.end(), {"-H", "authorization: Bearer " + token});
    if (!origin.empty()) args.insert(args.end(), {"-H", "origin: " + origin});
    if (!body.empty()) args = joined(args, body_arguments(body));
    return curl(method, path, args);
  }

  // A person of north: {username, initial password}.
  std::pair<std::string, std::string> create_account(const std::string& alias) {
    // North's administrator creates the account and names no network, so it lands in her own. The
    // login name is taken from the answer, since the server builds it from the alias and the
    // network's login domain.
    HttpAnswer created = admin("POST", "/v1/network/accounts",
                               R"({"alias":")" + alias + R"(","display_name":"Person"})", &bea_);
    EXPECT_EQ(created.status, 201) << created.body;
    json body = json::parse(created.body);
    return {body["username"], body["initial_password"]};
  }

  std::string sign_in(const std::string& username, const std::string& password) {
    // Building the body with json and dump escapes the password, whatever characters the server
    // put into it.
    HttpAnswer answer = endpoint("POST", "/v1/endpoint/login",
                                 json{{"username", username}, {"password", password}}.dump());
    EXPECT_EQ(answer.status, 200) << answer.body;
    return json::parse(answer.body)["token"];
  }

  // Replaces a person's names in an answer so it can be compared whole.
  static std::string masked(std::string body, const std::map<std::string, std::string>& names) {
    // Replaces each occurrence and resumes at the same position, so a value must not be empty and
    // must not occur inside its own replacement, or the loop would not end. With {"abc", "N"}, the
    // text {"id":"abc"} becomes {"id":"N"}.
    for (const auto& [value, name] : names) {
      for (size_t at = body.find(value); at != std::string::npos; at = body.find(value, at)) {
        body.replace(at, value.size(), name);
      }
    }
    return body;
  }

  std::map<std::string, std::unique_ptr<identity::testing::SoftwareAuthenticator>> keys_;
  Person owner_;
  Person bea_;
  std::string home_;
  std::string north_;
  std::string south_;
};

TEST_F(NetworkRoutesTest, NetworkRoutesAnswerTheirRecordsAndConfirmedChanges) {
  HttpAnswer listed = admin("GET", "/v1/networks");
  ASSERT_EQ(listed.status, 200);
  json networks = json::parse(listed.body);
  EXPECT_EQ(networks["is_platform_owner"], true);
  EXPECT_EQ(networks["base_domain"], "corp.example");
  EXPECT_EQ(networks["canonical_origin"], kAdminOrigin);
  // Every network, the fixture's seeded one included, with its routing.
  ASSERT_EQ(networks["networks"].size(), 4u);
  // Stays null if the loop finds no row for north; the lookups below then give null and the
  // comparisons fail rather than crash.
  json north;
  for (const json& row : networks["networks"]) {
    if (row["slug"] == "north") north = row;
  }
  EXPECT_EQ(north["tenant_id"], north_);
  EXPECT_EQ(north["login_domain"], "north.corp.example");
  EXPECT_EQ(north["routing_status"], "namespace_only");
  EXPECT_EQ(north["entry_enabled"], false);
  // North's administrator sees north alone, and may not create networks.
  json own = json::parse(admin("GET", "/v1/networks", "", &bea_).body);
  EXPECT_EQ(own["is_platform_owner"], false);
  ASSERT_EQ(own["networks"].size(), 1u);
  EXPECT_EQ(own["networks"][0]["tenant_id"], north_);
  // Her session, origin and CSRF token are in order here, so what is refused is her role, not a
  // missing header.
  EXPECT_EQ(admin("POST", "/v1/networks", R"({"slug":"east","display_name":"East"})", &bea_).body,
            kForbidden);

  const std::map<std::string, std::string> ids = {{north_, "N"}};
  HttpAnswer created = admin("POST", "/v1/networks", R"({"slug":"west","display_name":"West"})");
  EXPECT_EQ(created.status, 201);
  // The tenant id is generated and has to be masked; the rest is predictable, with the login
  // domain built from slug and base domain and the revision starting at 1.
  EXPECT_EQ(
      masked(created.body, {{json::parse(created.body)["tenant_id"], "W"}}),
      R"({"tenant_id":"W","slug":"west","display_name":"West",)"
      R"("login_domain":"west.corp.example","routing_status":"namespace_only","revision":1})");

  // One change request and its expected answer; the answer has north's id already masked as N.
  struct Step {
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string configure = "/v1/networks/" + north_ + "/configure";
  const std::string routing = "/v1/networks/" + north_ + "/routing";
  // The steps depend on their order, because each success raises north's revision by one. It
  // starts at 1 and the first configure makes it 2, so repeating revision 1 gives 409. The
  // unconfirmed step and the one with "true" as a string give 422 and leave it at 2, routing then
  // makes it 3, and the namespace step names the right revision 3 yet fails because the slug was
  // set at creation.
  for (const Step& step : std::vector<Step>{
           {configure,
            R"({"revision":1,"confirmed":true,"display_name":"North Office","status":"active"})",
            200, R"({"tenant_id":"N","revision":2,"status":"active"})"},
           {configure,
            R"({"revision":1,"confirmed":true,"display_name":"Stale","status":"active"})", 409,
            R"({"error":"the network changed; refresh before trying again"})"},
           {configure,
            R"({"revision":2,"confirmed":false,"display_name":"North","status":"active"})", 422,
            kValidation},
           {routing, R"({"revision":2,"confirmed":true,"enabled":"true"})", 422, kValidation},
           {routing, R"({"revision":2,"confirmed":true,"enabled":true})", 200,
            R"({"tenant_id":"N","revision":3,"entry_enabled":true})"},
           {"/v1/networks/" + north_ + "/namespace",
            R"({"revision":3,"confirmed":true,"slug":"northern"})", 409,
            R"({"error":"this network already has an immutable login namespace"})"},
       }) {
    HttpAnswer answer = admin("POST", step.path, step.body);
    EXPECT_EQ(answer.status, step.status) << step.body;
    EXPECT_EQ(masked(answer.body, ids), step.answer) << step.body;
  }
  // Revision 3 is the current one, so the refusal cannot come from a stale revision: a network's
  // own administrator may not suspend it.
  EXPECT_EQ(
      admin("POST", configure,
            R"({"revision":3,"confirmed":true,"display_name":"N","status":"suspended"})", &bea_)
          .body,
      kForbidden);
}

TEST_F(NetworkRoutesTest, TeamAccountsAndResetsActOnTheSelectedNetworkOnly) {
  const std::string rui = invite("rui@north.test", "responder", north_);
  accept(rui, "rui@north.test");
  json team = json::parse(admin("GET", "/v1/network/team", "", &bea_).body);
  std::string rui_id;
  // Accepting an invitation returns a session but no user id, so the id is looked up by email in
  // the team list.
  for (const json& member : team["members"]) {
    if (member["email"] == "rui@north.test") rui_id = member["user_id"];
  }
  ASSERT_FALSE(rui_id.empty()) << team.dump();
  const std::string member = "/v1/network/team/" + rui_id;
  // Besides the revision, the request states the role and status the sender believes are current.
  // A newly joined member is at revision 1.
  const std::string change =
      R"({"revision":1,"confirmed":true,"role":"analyst","expected_role":"responder",)"
      R"("status":"active","expected_status":"active"})";
  EXPECT_EQ(masked(admin("POST", member, change, &bea_).body, {{rui_id, "R"}}),
            R"({"user_id":"R","role":"analyst","status":"active","revision":2})");
  // Sending the same body again names revision 1 while the member is now at 2, so a double
  // submission ends in 409 and changes nothing further.
  HttpAnswer stale = admin("POST", member, change, &bea_);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, R"({"error":"this account changed; refresh before trying again"})");

  // The owner's x-network-id puts the account in north.
  HttpAnswer created = admin("POST", "/v1/network/accounts",
                             R"({"alias":"ada","display_name":"Ada"})", nullptr, north_);
  ASSERT_EQ(created.status, 201) << created.body;
  json ada = json::parse(created.body);
  // The login name is the alias, the network's slug and the base domain put together: ada, north
  // and corp.example.
  EXPECT_EQ(ada["username"], "ada@north.corp.example");
  EXPECT_EQ(
      masked(created.body,
             {{ada["account_id"], "A"}, {ada["initial_password"], "P"}, {ada["expires_at"], "E"}}),
      R"({"account_id":"A","username":"ada@north.corp.example","initial_password":"P",)"
      R"("must_change_password":true,"expires_at":"E"})");
  EXPECT_TRUE(ada["expires_at"].get<std::string>().ends_with("Z"));
  // The owner created this account, but north's administrator sees it without naming a network,
  // which shows the header placed it in north.
  json accounts = json::parse(admin("GET", "/v1/network/accounts", "", &bea_).body)["accounts"];
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["revision"], 1);

  // South's person and request are out of reach of north's administrator.
  HttpAnswer south = admin("POST", "/v1/network/accounts",
                           R"({"alias":"sam","display_name":"Sam"})", nullptr, south_);
  const std::string sam = json::parse(south.body)["account_id"];
  endpoint("POST", "/v1/endpoint/password-reset", R"({"username":"sam@south.corp.example"})");
  // South's request id is fetched as the owner with south's header, to give north's administrator
  // a real id to try below.
  const std::string sam_request =
      json::parse(admin("GET", "/v1/network/password-resets", "", nullptr, south_)
                      .body)["requests"][0]["request_id"];
  // Two ways to reach across networks are tried. Naming south in the header is refused outright;
  // the next two requests stay in north but put south's ids in the path.
  EXPECT_EQ(admin("GET", "/v1/network/accounts", "", &bea_, south_).body, kForbidden);
  EXPECT_EQ(
      admin("POST", "/v1/network/accounts/" + sam + "/configure",
            R"({"revision":1,"confirmed":true,"display_name":"Sam","status":"disabled"})", &bea_)
          .body,
      R"({"error":"this person is not in the selected network"})");
  EXPECT_EQ(admin("POST", "/v1/network/password-resets/" + sam_request + "/resolve",
                  R"({"identity_verified":true})", &bea_)
                .body,
            R"({"error":"That reset request is unavailable or already resolved."})");
  // The answer alone would not show a change made before the refusal, so the stored status is
  // checked as well.
  EXPECT_EQ(scalar("SELECT status FROM endpoint_accounts WHERE account_id = '" + sam + "'"),
            "active");

  // North's own request: a verified identity is required, then a new
  // one-time password.
  endpoint("POST", "/v1/endpoint/password-reset", R"({"username":" ADA@north.corp.example"})");
  // The request above wrote the name with a leading space and capitals, and still produced a
  // request for ada. The list holds hers alone, since sam's belongs to south.
  json requests = json::parse(admin("GET", "/v1/network/password-resets", "", &bea_).body);
  ASSERT_EQ(requests["requests"].size(), 1u);
  const std::string resolve = "/v1/network/password-resets/" +
                              requests["requests"][0]["request_id"].get<std::string>() + "/resolve";
  // An unverified identity is refused as a bad body and does not use up the request: the next call
  // resolves the same one.
  EXPECT_EQ(admin("POST", resolve, R"({"identity_verified":false})", &bea_).body, kValidation);
  HttpAnswer resolved = admin("POST", resolve, R"({"identity_verified":true})", &bea_);
  json reset = json::parse(resolved.body);
  EXPECT_EQ(masked(resolved.body, {{reset["password"], "P"}}),
            R"({"username":"ada@north.corp.example","password":"P","must_change_password":true})");

  // The account is still at revision 1 here, so resolving the password reset did not count as a
  // change of the account; disabling it does and gives 2.
  HttpAnswer disabled =
      admin("POST", "/v1/network/accounts/" + ada["account_id"].get<std::string>() + "/configure",
            R"({"revision":1,"confirmed":true,"display_name":"Ada","status":"disabled"})", &bea_);
  EXPECT_EQ(masked(disabled.body, {{ada["account_id"], "A"}}),
            R"({"account_id":"A","revision":2,"status":"disabled"})");

  // An invitation, revoked.
  invite("cy@north.test", "admin", north_);
  team = json::parse(admin("GET", "/v1/network/team", "", &bea_).body);
  // The invitations used by north's administrator and by rui are no longer listed, so the new one
  // is the only entry and index 0 is certain to be it.
  ASSERT_EQ(team["invitations"].size(), 1u) << team.dump();
  EXPECT_EQ(admin("POST",
                  "/v1/network/invitations/" +
                      team["invitations"][0]["invite_id"].get<std::string>() + "/revoke",
                  R"({"confirmed":true})", &bea_)
                .body,
            R"({"status":"revoked"})");
}

TEST_F(NetworkRoutesTest, GuardsAndBadBodiesRefuseBeforeAnythingIsWritten) {
  // Taken after SetUp, whose own steps may have written rows; the comparison at the end therefore
  // covers just the refused requests.
  const int64_t accounts_before = count("endpoint_accounts");
  const int64_t audit_before = count("audit_log");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string answer;
  };
  const std::string path = "/v1/network/accounts";
  auto with_body = [&](std::vector<std::string> headers, const std::string& body) {
    return joined(std::move(headers), body_arguments(body));
  };
  const std::string good = R"({"alias":"ada","display_name":"Ada"})";
  // The guard cases send the valid body, so the guard itself must refuse them. The body cases use
  // complete headers and break one thing. The 9000-character name is also over the length limit,
  // yet gives 413, so size is judged before content. The alias "Ada" has a valid type and length
  // and passes the body check, so its 400 comes from the service and carries the service's own
  // sentence.
  const std::vector<Case> cases = {
      {"no session", with_body({"-H", "origin: " + kAdminOrigin}, good), 401, kUnauthenticated},
      {"foreign origin",
       with_body({"-H", "cookie: " + bea_.cookie, "-H", std::string("origin: ") + kForeignOrigin,
                  "-H", "x-csrf-token: " + bea_.csrf},
                 good),
       403, kForbidden},
      {"no csrf",
       with_body({"-H", "cookie: " + bea_.cookie, "-H", "origin: " + kAdminOrigin}, good), 403,
       kForbidden},
      {"another network", with_body(person_headers(bea_, home_, true), good), 403, kForbidden},
      {"unknown member",
       with_body(person_headers(bea_, "", true), R"({"alias":"ada","display_name":"A","x":1})"),
       422, kValidation},
      {"wrong type", with_body(person_headers(bea_, "", true), R"({"alias":7,"display_name":"A"})"),
       422, kValidation},
      {"too long a name",
       with_body(person_headers(bea_, "", true),
                 R"({"alias":"ada","display_name":")" + std::string(121, 'x') + R"("})"),
       422, kValidation},
      {"invalid UTF-8",
       with_body(person_headers(bea_, "", true), "{\"alias\":\"ad\xff\",\"display_name\":\"A\"}"),
       422, kValidation},
      {"over 8192 bytes",
       with_body(person_headers(bea_, "", true),
                 R"({"alias":"ada","display_name":")" + std::string(9000, 'x') + R"("})"),
       413, R"({"error":"Account request is too large."})"},
      {"a service refusal",
       with_body(person_headers(bea_, "", true), R"({"alias":"Ada","display_name":"A"})"), 400,
       R"({"error":"Use a lowercase account name without an @domain suffix."})"},
  };
  for (const Case& c : cases) {
    HttpAnswer answer = curl("POST", path, c.args);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.answer) << c.name;
  }
  // Both tables are counted, so a refused request may leave neither an account nor an audit entry.
  EXPECT_EQ(count("endpoint_accounts"), accounts_before);
  EXPECT_EQ(count("audit_log"), audit_before);

  // The bearer header: at most "Bearer " and 128 characters, and an origin
  // only the console's own.
  EXPECT_EQ(endpoint("GET", "/v1/endpoint/me", "", std::string(129, 'a')).body, kUnauthenticated);
  // A 40-character value under another scheme is refused too: the header has to start with "Bearer
  // ".
  EXPECT_EQ(
      curl("GET", "/v1/endpoint/me", {"-H", "authorization: Basic " + std::string(40, 'a')}).status,
      401);
  HttpAnswer foreign =
      endpoint("POST", "/v1/endpoint/login",
               R"({"username":"ada@north.corp.example","password":"x"})", "", kForeignOrigin);
  EXPECT_EQ(foreign.status, 403);
  // Budgets: the twenty-first reset request from one address within a
  // quarter hour is refused, whether or not the names exist. Requests from
  // another site's page are refused before they spend any of it.
  for (int i = 0; i < 5; ++i) {
    // These five come first on purpose. If they were counted, the budget of twenty would run out
    // at the sixteenth request of the next loop, and its ASSERT would fail.
    EXPECT_EQ(endpoint("POST", "/v1/endpoint/password-reset", R"({"username":"a@x.example"})", "",
                       kForeignOrigin)
                  .status,
              403);
  }
  // The names differ each time and none has an account, so the budget follows the address rather
  // than the name, and the answer does not reveal that the names are unknown.
  for (int i = 0; i < 20; ++i) {
    HttpAnswer answer = endpoint("POST", "/v1/endpoint/password-reset",
                                 R"({"username":"nobody)" + std::to_string(i) + R"(@x.example"})");
    ASSERT_EQ(answer.status, 202);
    ASSERT_EQ(answer.body, kResetMessage);
  }
  HttpAnswer spent =
      endpoint("POST", "/v1/endpoint/password-reset", R"({"username":"a@x.example"})");
  EXPECT_EQ(spent.status, 429);
  EXPECT_EQ(spent.body, R"({"error":"Too many attempts. Please try again later."})");
  // The quarter hour in seconds, 15 times 60. The line is written in lower case because the stored
  // response head has been lower-cased.
  EXPECT_TRUE(spent.has_header("retry-after: 900"));
}

// A person's whole path: sign in, the first password change, a grant, the
// Mac's claim with account context and a signed batch the appliance takes;
// then a reset by the administrator ends the old session's grants.
TEST_F(NetworkRoutesTest, APersonConnectsTheirMacWithAnAccountGrant) {
  auto [username, initial] = create_account("ada");
  // The login name is matched after trimming and lower-casing; the password is passed on exactly
  // as issued.
  const std::string token = sign_in("  ADA@North.corp.example", initial);
  HttpAnswer me = endpoint("GET", "/v1/endpoint/me", "", token);
  json account = json::parse(me.body);
  EXPECT_EQ(masked(me.body, {{account["account_id"], "A"}, {north_, "N"}}),
            R"({"account_id":"A","username":"ada@north.corp.example","display_name":"Person",)"
            R"("tenant_id":"N","must_change_password":true,"network_name":"North"})");
  // Signing in with the administrator's password is enough to read the account but not to enroll a
  // device; that waits for the person's own password.
  HttpAnswer early =
      endpoint("POST", "/v1/endpoint/enrollment-grant", R"({"device_id":"mac-ada"})", token);
  EXPECT_EQ(early.status, 403);
  // Repeating the supplied password is refused and leaves the session usable, as the next request
  // succeeds with the same token.
  EXPECT_EQ(
      endpoint("POST", "/v1/endpoint/password", json{{"password", initial}}.dump(), token).body,
      R"({"error":"Choose a different password from the one your admin supplied."})");
  HttpAnswer changed = endpoint("POST", "/v1/endpoint/password",
                                R"({"password":"correct horse battery staple"})", token);
  ASSERT_EQ(changed.status, 200) << changed.body;
  // A password change answers with a new session token. The first one stops working at once, as
  // the check on it below shows, so later calls must use this one.
  const std::string session = json::parse(changed.body)["token"];
  EXPECT_EQ(json::parse(changed.body)["account"]["must_change_password"], false);
  EXPECT_EQ(endpoint("GET", "/v1/endpoint/me", "", token).body, kUnauthenticated);

  HttpAnswer granted =
      endpoint("POST", "/v1/endpoint/enrollment-grant", R"({"device_id":"mac-ada"})", session);
  ASSERT_EQ(granted.status, 201) << granted.body;
  json grant = json::parse(granted.body);
  EXPECT_EQ(masked(granted.body, {{grant["token"], "T"}, {grant["expires_at"], "E"}}),
            R"({"token":"T","device_id":"mac-ada","expires_at":"E"})");

  // No bearer token is sent: the grant in the body is what authorizes the claim, and it was issued
  // for this same device id. The account context flag asks for the account and network fields
  // checked below.
  HttpAnswer enrolled = endpoint("POST", "/v1/devices/enroll",
                                 json{{"token", grant["token"]},
                                      {"device_id", "mac-ada"},
                                      {"display_name", "Ada's Mac"},
                                      {"platform", "macos"},
                                      {"include_account_context", true}}
                                     .dump());
  ASSERT_EQ(enrolled.status, 201) << enrolled.body;
  json credential = json::parse(enrolled.body);
  EXPECT_EQ(credential["account_id"], account["account_id"]);
  EXPECT_EQ(credential["tenant_id"], north_);
  EXPECT_EQ(credential["network_name"], "North");

  // Kept in one string because the signature covers the hash of the exact bytes; building the JSON
  // a second time for sending could change them.
  const std::string batch_body =
      R"({"events":[{"actor":"ada","attributes":{"image":"/bin/ls"},"device_id":"mac-ada",)"
      R"("event_id":"ada-1","event_type":"process_start","timestamp":"2026-01-01T00:00:00Z"}]})";
  const std::string secret = credential["credential_secret"];
  // The shared helper post_signed signs with the fixed test secret and credential, so this request
  // is put together by hand with the ones the enrollment issued.
  HttpAnswer reported =
      curl("POST", "/v1/ingest/events",
           joined(signed_headers(sign("POST", "/v1/ingest/events", batch_body, secret),
                                 credential["credential_id"]),
                  body_arguments(batch_body)));
  EXPECT_EQ(reported.status, 202) << reported.body;
  // The batch names a device but no network; the event's tenant comes from the credential that
  // signed it.
  EXPECT_EQ(scalar("SELECT tenant_id FROM events WHERE event_id = 'ada-1'"), north_);

  // After the administrator's reset, the old session gets no new grant.
  endpoint("POST", "/v1/endpoint/password-reset", json{{"username", username}}.dump());
  json requests = json::parse(admin("GET", "/v1/network/password-resets", "", &bea_).body);
  admin("POST",
        "/v1/network/password-resets/" + requests["requests"][0]["request_id"].get<std::string>() +
            "/resolve",
        R"({"identity_verified":true})", &bea_);
  // A new device id is used, so the 401 is about the session and not about a device that is
  // already enrolled.
  HttpAnswer again =
      endpoint("POST", "/v1/endpoint/enrollment-grant", R"({"device_id":"mac-ada-2"})", session);
  EXPECT_EQ(again.status, 401);
  // Signing out with a session that has already ended still reports success, so a client can
  // repeat it without handling an error.
  EXPECT_EQ(endpoint("POST", "/v1/endpoint/logout", "", session).body,
            R"({"status":"signed_out"})");
}

// A Mac with the package installed under a test root: the built launcher
// and runtime, launchd, codesign, pkgutil, pfctl and ps behind their
// stand-ins, and installer defaults that name this appliance.
class SimulatedMac {
 public:
  SimulatedMac(fs::path root, uint16_t port) : root_(std::move(root)), port_(port) {
    const fs::path fakes = fs::path(VARNHOLT_SOURCE_DIR) / "tests/fakes";
    for (const auto& [tool, target] :
         std::vector<std::pair<std::string, std::string>>{{"launchctl", "/bin/launchctl"},
                                                          {"codesign", "/usr/bin/codesign"},
                                                          {"pkgutil", "/usr/sbin/pkgutil"},
                                                          {"pfctl", "/sbin/pfctl"},
                                                          {"ps", "/bin/ps"}}) {
      put(target, varnholt::testing::read_all(fakes / tool), 0755);
    }
    put("/bin/ps.processes", "/sbin/launchd\n", 0644);
    put("/var/fake-tools/receipts", "com.varnholt.agent\n", 0644);
    put("/Library/Varnholt/bin/varnholt", varnholt::testing::read_all(VARNHOLT_LAUNCHER_BINARY),
        0755);
    put("/Library/Varnholt/bin/varnholt-runtime",
        varnholt::testing::read_all(VARNHOLT_RUNTIME_BINARY), 0755);
    const std::string support = "/Library/Application Support/Varnholt";
    put(support + "/agents.yml",
        "agents:\n  - {agent_id: launchd, display_name: launchd, process_names: [launchd]}\n",
        0644);
    // The definition as it looks before setup, with "unconfigured" as device id and port 443
    // instead of the test server's. Paths are written with at(), so they point below the root and
    // not into the real system.
    const std::string definition =
        "api_host: localhost\napi_port: 443\ndevice_id: unconfigured\n"
        "credential_source: macos_system_keychain\naccess_proxy_required: false\n"
        "keychain_service: com.varnholt.collector.v2\ncontrols_path: \"" +
        at(support + "/agents.yml") + "\"\nspool_path: \"" +
        at(support + "/varnholt-agent-spool.db") + "\"\nresponse_state_path: \"" +
        at(support + "/response/pf-state.json") + "\"\n";
    // Working file and default start out identical; they differ in mode, with the working one
    // readable by its owner alone.
    put(support + "/collector.yml", definition, 0600);
    put(support + "/collector.default.yml", definition, 0644);
    const std::string launcher = at("/Library/Varnholt/bin/varnholt");
    // The job starts out disabled, and its program and configuration paths lie below the root, so
    // whatever starts it runs the copy installed here.
    put("/Library/LaunchDaemons/com.varnholt.agent.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
        "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
        "version=\"1.0\"><dict><key>Label</key><string>com.varnholt.agent</string>"
        "<key>ProgramArguments</key><array><string>" +
            launcher + "</string><string>agent</string><string>--config</string><string>" +
            at(support + "/collector.yml") +
            "</string></array><key>RunAtLoad</key><true/><key>Disabled</key><true/>"
            "<key>StartInterval</key><integer>60</integer><key>StandardOutPath</key>"
            "<string>/var/log/varnholt-agent.log</string></dict></plist>\n",
        0644);
    // Copies the source tree's rules by file name into one flat directory; the iterator does not
    // descend into subdirectories.
    for (const auto& rule : fs::directory_iterator(fs::path(VARNHOLT_SOURCE_DIR) / "data/rules")) {
      put("/Library/Varnholt/rules/" + rule.path().filename().string(),
          varnholt::testing::read_all(rule.path()), 0644);
    }
    // The installer default carries the port the test server really listens on, which is how
    // provisioning finds this appliance.
    put("/Library/Varnholt/installer/account-server.default.json",
        R"({"schema_version":"varnholt-account-installer-v1","mode":"account",)"
        R"("api_host":"localhost","api_port":)" +
            std::to_string(port_) + "}",
        0644);
    put("/Applications/Varnholt.app/Contents/Info.plist", "<plist/>", 0644);
    put("/Applications/Varnholt.app/Contents/MacOS/Varnholt", "bin", 0755);
    put("/var/log/varnholt-agent.log", "", 0644);
    fs::create_directories(at("/Library/Varnholt/status"));
    fs::create_directories(at("/private/var/tmp"));
    // World-writable with the sticky bit, like the system's temporary directory: a user can drop a
    // file here, and other ordinary users cannot remove it. Set explicitly because the umask would
    // strip bits at creation.
    fs::permissions(at("/private/var/tmp"), fs::perms(01777));
    // Set in this process so that the launcher, and whatever it starts, inherits it.
    for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Removes the variables instead of restoring earlier values, so tests that follow do not run
  // against a root that is gone.
  ~SimulatedMac() {
    for (const auto& [name, value] : environment()) ::unsetenv(name.c_str());
  }

  // Maps an absolute path to its place below the root. The leading slash is cut because joining a
  // path with an absolute one discards the left side: with root /tmp/m, "/bin/ps" becomes
  // /tmp/m/bin/ps, and uncut it would stay /bin/ps. The argument must start with a slash; an empty
  // string throws.
  std::string at(const std::string& absolute) const {
    return (root_ / absolute.substr(1)).string();
  }

  // The root command the package or the Mac application starts.
  varnholt::testing::ProcessResult run(const std::vector<std::string>& arguments) const {
    return varnholt::testing::run_binary(at("/Library/Varnholt/bin/varnholt"), arguments, root_);
  }

  // The handoff file as the user's application writes it; its digest.
  std::string hand_off(uid_t uid, const std::string& text) const {
    // The digest is part of the file name and is also what the enroll command receives, so name,
    // content and request refer to one another.
    const std::string digest = sha256_hex(text);
    const std::string path =
        at("/private/var/tmp/varnholt-enroll-" + std::to_string(uid) + "-" + digest + ".json");
    varnholt::testing::write_file(path, text);
    // Giving a file to another user takes root, so this test has to run as root; otherwise the
    // expectation fails here. The uid also serves as group id.
    EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return digest;
  }

 private:
  // Constructor and destructor both walk this list, so a variable added here is also removed
  // again.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"VARNHOLT_TEST_ROOT", root_.string()},
            {"VARNHOLT_TEST_SYSTEM_NAME", "Darwin"},
            {"VARNHOLT_TEST_MACHINE", "arm64"},
            {"VARNHOLT_TEST_OS_VERSION", "15.2"},
            {"VARNHOLT_TEST_EUID", "0"},
            {"VARNHOLT_TEST_PF_STATE_OWNER", "1"},
            {"SSL_CERT_FILE", net::testing::TestPki::get().ca_file}};
  }

  // Creates missing parent directories and sets the mode after writing, so the result does not
  // depend on the umask.
  void put(const std::string& absolute, const std::string& text, mode_t mode) const {
    const std::string path = at(absolute);
    fs::create_directories(fs::path(path).parent_path());
    varnholt::testing::write_file(path, text);
    ::chmod(path.c_str(), mode);
  }

  fs::path root_;
  uint16_t port_;
};

// The person connects their own Mac: the installer pins this appliance, the
// account signs in, replaces its first password and asks a grant for the
// Mac's identity, the Mac application hands it over, and the root side
// enrolls with account context and activates a collector whose first run
// the appliance accepts.
class AccountHandoffTest : public NetworkRoutesTest {
 protected:
  // The port must be known before SetUp, because the origin containing it goes into the
  // configuration before the server starts; letting the system pick one at listen time would come
  // too late. The base constructor has already run, so its sealed-credential setting still holds.
  AccountHandoffTest() {
    listen_port_ = varnholt::testing::free_port();
    admin_origin_ = "https://localhost:" + std::to_string(listen_port_);
  }
};

TEST_F(AccountHandoffTest, APersonsOwnMacEnrollsThroughTheApplicationHandoff) {
  // The port passed on is the one the origin names, so the Host header the Mac's programs send
  // matches the administrator origin.
  SimulatedMac mac(dir() / "mac", server_->port());
  auto provisioned = mac.run({"agent-provision-account-server"});
  ASSERT_EQ(provisioned.status, 0) << provisioned.err;
  EXPECT_EQ(json::parse(provisioned.out), json::parse(R"({"status":"account_sign_in_ready"})"));
  // Reads the profile afresh on each call, since the device id changes during the test and a
  // stored value would go stale.
  auto profile_device = [&] {
    return json::parse(varnholt::testing::read_all(
        mac.at("/Library/Varnholt/status/account-server.json")))["device_id"]
        .get<std::string>();
  };

  auto [username, initial] = create_account("ada");
  const std::string first = sign_in(username, initial);
  HttpAnswer changed = endpoint("POST", "/v1/endpoint/password",
                                R"({"password":"correct horse battery staple"})", first);
  ASSERT_EQ(changed.status, 200) << changed.body;
  const std::string session = json::parse(changed.body)["token"];
  const std::string account = json::parse(changed.body)["account"]["account_id"];
  // What the Mac application does: a grant for the Mac's current identity,
  // handed to the root side in a file only the user can read.
  auto hand_off = [&](const std::string& device) {
    HttpAnswer granted = endpoint("POST", "/v1/endpoint/enrollment-grant",
                                  json{{"device_id", device}}.dump(), session);
    EXPECT_EQ(granted.status, 201) << granted.body;
    // The 501 here and the one in `enroll` have to agree, because the uid is part of the file's
    // name. The expected ids come from the account's session and the chosen network, not from the
    // grant.
    return mac.hand_off(501, json{{"schema_version", "varnholt-account-enrollment-v1"},
                                  {"grant", json::parse(granted.body)["token"]},
                                  {"expected_account_id", account},
                                  {"expected_tenant_id", north_},
                                  {"expected_device_id", device},
                                  {"display_name", "Ada's Mac"}}
                                 .dump());
  };
  auto enroll = [&](const std::string& digest) {
    return mac.run({"agent-enroll-app", "--request-uid", "501", "--request-sha256", digest});
  };

  // The first attempt dies just after the appliance registered the device.
  const std::string burned = profile_device();
  ::setenv("VARNHOLT_TEST_CRASH_AT", "account-claimed", 1);
  // The argument is evaluated first, so the grant is fetched and the file written before the
  // launcher starts; the variable is set around this one run, and leaving it set would stop the
  // later enrollment too.
  auto killed = enroll(hand_off(burned));
  ::unsetenv("VARNHOLT_TEST_CRASH_AT");
  // Death by signal is reported as 128 plus its number, so SIGKILL, 9, gives 137. An ordinary
  // error exit would not satisfy this.
  EXPECT_EQ(killed.status, 128 + SIGKILL);
  // The appliance kept the device although the Mac never finished, so the two sides now disagree
  // about this id; that is the state the next run has to resolve.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices WHERE device_id = '" + burned + "'"), "1");
  // The next run settles it: the Mac takes a fresh identity, which the
  // application reads from the profile before it asks for the next grant.
  auto repinned = mac.run({"agent-configure-account-server", "--api-host", "localhost",
                           "--api-port", std::to_string(listen_port_)});
  ASSERT_EQ(repinned.status, 0) << repinned.err;
  const std::string device = profile_device();
  // The id the appliance already holds is given up, not claimed a second time, so the coming grant
  // is asked for a different device.
  EXPECT_NE(device, burned);
  EXPECT_EQ(json::parse(repinned.out)["device_id"], device);

  // Kept in a variable because the same digest is handed in once more at the end.
  const std::string digest = hand_off(device);
  auto enrolled = enroll(digest);
  ASSERT_EQ(enrolled.status, 0) << enrolled.out << enrolled.err;
  json receipt = json::parse(enrolled.out);
  EXPECT_EQ(receipt["network_name"], "North");
  EXPECT_EQ(receipt["tenant_id"], north_);
  EXPECT_EQ(receipt["account_id"], account);
  EXPECT_EQ(receipt["device_id"], device);
  // Enrollment reports this state once the collector is activated, and the event count below
  // confirms it from the appliance's side.
  EXPECT_EQ(receipt["activation_state"], "reporting");
  EXPECT_EQ(json::parse(varnholt::testing::read_all(
                mac.at("/Library/Varnholt/status/network-membership.json")))["network_name"],
            "North");
  // The collector's first run was accepted: its events are stored in the network.
  EXPECT_NE(scalar("SELECT COUNT(*) FROM events WHERE tenant_id = '" + north_ +
                   "' AND device_id = '" + device + "'"),
            "0");
  EXPECT_NE(
      varnholt::testing::read_all(mac.at("/var/fake-launchctl/loaded")).find("com.varnholt.agent"),
      std::string::npos);

  // The request was consumed: handing the same file name in again finds nothing.
  auto again = enroll(digest);
  // The refusal has its own exit status, a JSON line on the error stream and nothing on standard
  // output, so a caller that parses the output as a receipt finds none.
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(again.err, "{\"error\": \"account enrollment request is unavailable or invalid\"}\n");
  EXPECT_EQ(again.out, "");
}

}  // namespace
}  // namespace varnholt::appliance::testing
