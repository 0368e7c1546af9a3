/*
 * Exercises device enrollment end to end against a real database: sealing of credential secrets,
 * issuing and claiming of grants, device listing and revocation, and credential rotation. A grant
 * token is claimed into a credential whose secret is stored sealed, and the same cipher later
 * opens it for the request authenticator and the rotation service. The fixture shares one database
 * between the store, the service and raw SQL, which tests use to force states or read back rows.
 * Time is passed into the calls as an argument, so expiry is tested by choosing timestamps instead
 * of waiting. Most steps depend on rows left by earlier ones in the same test, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "appliance/data/authenticator.h"
#include "appliance/data/data_test_support.h"
#include "appliance/data/store.h"
#include "appliance/enrollment/credential_cipher.h"
#include "appliance/enrollment/credential_rotation.h"
#include "appliance/enrollment/enrollment_service.h"
#include "base/digest.h"
#include "protocol/rotation.h"

namespace varnholt::enrollment {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

Timestamp at(const char* text) {
  return Timestamp::parse(text);
}
const Timestamp kT0 = at("2024-05-01T09:00:00Z");
// Exactly 32 bytes, the one length the cipher's constructor accepts.
const std::string kKey(32, 'K');

// Runs the body and turns the outcome into text, so one EXPECT_EQ checks both the exception type
// and its message. An error of type E, or derived from it, gives its plain message. Any other
// std::exception is wrapped in "<other: ...>", and a body that returns gives "<no error>", so
// neither can pass for the expected message.
template <typename E, typename F>
std::string failure(F&& body) {
  try {
    body();
    return "<no error>";
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("<other: ") + error.what() + ">";
  }
}

// Flips the lowest bit of one decoded byte and encodes again. Working on bytes keeps the text
// valid base64url, so the refusal must come from decryption and not from the format check. It also
// avoids flipping only the spare bits that the last character can carry. The input must decode to
// at least one byte, because the index is taken modulo the size.
std::string flip_byte(const std::string& encoded, size_t index) {
  std::string bytes = base64url_decode(encoded);
  bytes[index % bytes.size()] ^= 0x01;
  return base64url_encode(bytes);
}

TEST(CredentialCipherTest, SealsUnderTheCredentialIdAndRefusesAnyChange) {
  // 31 and 33 bytes sit on either side of the required length, so a check for a minimum alone
  // would not pass.
  EXPECT_EQ(failure<ValueError>([] { AesGcmDeviceCredentialCipher c(std::string(31, 'k')); }),
            "device credential encryption key must contain exactly 32 bytes");
  EXPECT_EQ(failure<ValueError>([] { AesGcmDeviceCredentialCipher c(std::string(33, 'k')); }),
            "device credential encryption key must contain exactly 32 bytes");
  AesGcmDeviceCredentialCipher cipher(kKey);
  EXPECT_EQ(failure<ValueError>([&] { cipher.encrypt("id", std::string(31, 's')); }),
            "device credential secret must contain at least 32 bytes");

  // 32 random bytes become 43 characters of unpadded base64url. The cipher seals that text, not
  // the raw bytes.
  const std::string secret = base64url_encode(random_bytes(32));
  const EncryptedCredential sealed = cipher.encrypt("cred-1", secret);
  // AES-GCM here uses a 12-byte nonce and appends a 16-byte tag, so the 43-character secret seals
  // to 43 + 16 = 59 bytes.
  EXPECT_EQ(base64url_decode(sealed.iv).size(), 12u);
  EXPECT_EQ(base64url_decode(sealed.ciphertext).size(), secret.size() + 16);
  // 59 is not a multiple of 3, so a padding encoder would have ended this text with "=".
  EXPECT_EQ(sealed.ciphertext.find('='), std::string::npos);
  EXPECT_EQ(cipher.resolve("cred-1", sealed.ciphertext, sealed.iv).view(), secret);
  // A fresh nonce each time.
  const EncryptedCredential again = cipher.encrypt("cred-1", secret);
  EXPECT_NE(again.iv, sealed.iv);
  EXPECT_NE(again.ciphertext, sealed.ciphertext);

  const std::string failed = "device credential decryption failed";
  const size_t sealed_bytes = base64url_decode(sealed.ciphertext).size();
  // Covers all 59 bytes, the encrypted text as well as the tag at its end. ASSERT stops at the
  // first byte whose change goes unnoticed, and the streamed index names it.
  for (size_t i = 0; i < sealed_bytes; ++i) {
    ASSERT_EQ(failure<EnrollmentError>(
                  [&] { cipher.resolve("cred-1", flip_byte(sealed.ciphertext, i), sealed.iv); }),
              failed)
        << i;
  }
  // The nonce is not secret, but it takes part in the tag check, so a change to any of its 12
  // bytes must fail with the same message.
  for (size_t i = 0; i < 12; ++i) {
    ASSERT_EQ(failure<EnrollmentError>(
                  [&] { cipher.resolve("cred-1", sealed.ciphertext, flip_byte(sealed.iv, i)); }),
              failed);
  }
  // The associated data: another credential id, a wrong key, a short nonce.
  EXPECT_EQ(
      failure<EnrollmentError>([&] { cipher.resolve("cred-2", sealed.ciphertext, sealed.iv); }),
      failed);
  // The key has the right length and differs only in content, so the constructor accepts it and
  // the failure comes from resolve.
  EXPECT_EQ(failure<EnrollmentError>([&] {
              AesGcmDeviceCredentialCipher(std::string(32, 'L'))
                  .resolve("cred-1", sealed.ciphertext, sealed.iv);
            }),
            failed);
  // Eight base64url characters decode cleanly to 6 bytes, so this reaches the nonce length rule
  // with text that is otherwise well formed.
  EXPECT_EQ(failure<EnrollmentError>(
                [&] { cipher.resolve("cred-1", sealed.ciphertext, sealed.iv.substr(0, 8)); }),
            failed);
  // Only the base64url alphabet, without padding characters, of a possible length.
  for (const std::string& bad :
       {sealed.ciphertext + "=", "+" + sealed.ciphertext.substr(1), std::string("A")}) {
    // The three inputs break one rule each. The 79-character text plus "=" has a valid padded
    // length of 80 but padding is refused, "+" belongs to the standard alphabet and not the URL
    // one, and a single character holds 6 bits, too few for a byte. These get their own message,
    // distinct from a failed decryption.
    EXPECT_EQ(failure<EnrollmentError>([&] { cipher.resolve("cred-1", bad, sealed.iv); }),
              "device credential ciphertext is invalid");
  }
}

TEST(CredentialCipherTest, KeyComesFromTheSecretBundle) {
  varnholt::testing::TempDir dir;
  // Each directory gets its own bundle, so the two hold different credential keys.
  const auto bundle = appliance::StandaloneSecretBundle::load_or_create((dir / "one").string());
  const auto other = appliance::StandaloneSecretBundle::load_or_create((dir / "two").string());
  const auto cipher = AesGcmDeviceCredentialCipher::from_secret_bundle(bundle);
  const std::string secret(43, 's');
  const EncryptedCredential sealed = cipher.encrypt("cred-1", secret);
  // Opening with a cipher built by hand from credential_key() shows which key of the bundle
  // from_secret_bundle picked. Comparing a round trip through the same cipher would not.
  EXPECT_EQ(AesGcmDeviceCredentialCipher(bundle.credential_key().view())
                .resolve("cred-1", sealed.ciphertext, sealed.iv)
                .view(),
            secret);
  EXPECT_EQ(failure<EnrollmentError>([&] {
              AesGcmDeviceCredentialCipher::from_secret_bundle(other).resolve(
                  "cred-1", sealed.ciphertext, sealed.iv);
            }),
            "device credential decryption failed");
}

// Gives each test an initialized database with two active tenants, so that tenant scoping can be
// checked by naming the wrong one. The helpers fill in usual arguments, and the members are built
// over the database inherited from the base class.
class EnrollmentTest : public appliance::testing::DatabaseTest {
 protected:
  void SetUp() override {
    database_.initialize();
    store_.create_tenant("t1", "t1", "Network One", kT0);
    store_.create_tenant("t2", "t2", "Network Two", kT0);
  }

  // Claims with the platform fixed to "macos" and the default credential lifetime. Repeating the
  // call with the same defaults therefore presents the same device details, which is what resuming
  // needs.
  EnrolledDeviceCredential claim(const std::string& token, const std::string& device = "mac-1",
                                 const std::string& name = "Mac One", const Timestamp& now = kT0) {
    return service_.claim_grant(token, device, name, "macos", now);
  }

  // Expects an EnrollmentError. A rejected argument raises ValueError instead and would show up
  // here as "<other: ...>". A claim that unexpectedly succeeds has still used the grant.
  std::string claim_failure(const std::string& token, const std::string& device = "mac-1",
                            const std::string& name = "Mac One", const Timestamp& now = kT0) {
    return failure<EnrollmentError>([&] { claim(token, device, name, now); });
  }

  // Reads in binary mode so that the bytes are searched exactly as stored. A file that cannot be
  // opened gives an empty string.
  std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // A signed collector request with the claimed credential, as a collector
  // makes it.
  appliance::SignedCollectorRequest signed_poll(const EnrolledDeviceCredential& credential,
                                                const std::string& nonce) {
    appliance::SignedCollectorRequest request{
        "GET", "/v1/agent/actions", "", credential.credential_id, "2024-05-01T09:00:30Z", nonce,
        ""};
    // The signature is computed over the canonical text of this same request, so the other fields
    // have to be filled in before this step. The key is the secret as its text, not its decoded
    // bytes.
    request.signature = hmac_sha256_hex(
        credential.secret.view(), appliance::DeviceHmacAuthenticator::canonical_request(request));
    return request;
  }

  appliance::StandaloneStore store_{database_};
  // Must stay declared before service_, because members are constructed in declaration order and
  // the service's constructor is handed this cipher.
  AesGcmDeviceCredentialCipher cipher_{kKey};
  DeviceEnrollmentService service_{database_, cipher_};
};

TEST_F(EnrollmentTest, GrantIssueValidatesAndStoresOnlyTheDigest) {
  struct Row {
    std::string tenant, creator;
    minutes lifetime;
    std::optional<std::string> expected;
    std::string message;
  };
  // Each row spoils one argument of an otherwise valid call, so its message can have only one
  // cause. The lifetimes 4 and 1441 minutes lie one minute outside the range of 5 to 1440; both
  // limits themselves are accepted further down.
  const Row rows[] = {
      {"", "admin", minutes(15), std::nullopt, "tenant identity is invalid"},
      {"t 1", "admin", minutes(15), std::nullopt, "tenant identity is invalid"},
      {"t1", std::string(129, 'a'), minutes(15), std::nullopt, "grant creator is invalid"},
      {"t1", "admin", minutes(15), "mac/1", "expected device identity is invalid"},
      {"t1", "admin", minutes(4), std::nullopt,
       "enrollment grants must expire between 5 minutes and 24 hours"},
      {"t1", "admin", minutes(1441), std::nullopt,
       "enrollment grants must expire between 5 minutes and 24 hours"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure<ValueError>([&] {
                service_.issue_grant(row.tenant, row.creator, kT0, row.lifetime, row.expected);
              }),
              row.message);
  }
  // A timestamp built without an offset is refused, since its instant cannot be compared with
  // stored expiry times.
  EXPECT_EQ(failure<ValueError>([&] {
              service_.issue_grant("t1", "admin", Timestamp::from_local_micros(0, std::nullopt));
            }),
            "timestamps must be timezone-aware");
  // Tenant t9 was never created. A suspended tenant gets the same answer below, so the message
  // does not tell the two cases apart.
  EXPECT_EQ(failure<EnrollmentError>([&] { service_.issue_grant("t9", "admin", kT0); }),
            "active organization not found");
  run("UPDATE tenants SET status = 'suspended' WHERE tenant_id = 't2'");
  EXPECT_EQ(failure<EnrollmentError>([&] { service_.issue_grant("t2", "admin", kT0); }),
            "active organization not found");

  EnrollmentGrant grant = service_.issue_grant("t1", "admin", kT0, minutes(5));
  EXPECT_EQ(grant.token.size(), 43u);
  EXPECT_EQ(grant.expires_at, at("2024-05-01T09:05:00Z"));
  EXPECT_FALSE(grant.expected_device_id);
  EXPECT_EQ(service_.issue_grant("t1", "admin", kT0, hours(24), "mac-9").expected_device_id,
            "mac-9");
  // The token itself is returned once in the grant; the row holds its SHA-256 in hex, which is
  // enough to look up a token presented later.
  EXPECT_EQ(
      scalar("SELECT token_hash FROM enrollment_tokens WHERE token_id = '" + grant.token_id + "'"),
      sha256_hex(grant.token));
  // An underscore in the token would act as a LIKE wildcard, which can only widen the match, so a
  // count of zero still proves the token is absent from this column.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM enrollment_tokens WHERE token_hash LIKE '%" + grant.token +
                   "%'"),
            "0");
}

TEST_F(EnrollmentTest, ClaimCreatesOneSealedCredentialThatAuthenticates) {
  EnrollmentGrant grant = service_.issue_grant("t1", "admin", kT0);
  // The spaces around the name are deliberate: the row read back below holds the trimmed "Mac
  // One".
  EnrolledDeviceCredential credential = claim(grant.token, "mac-1", "  Mac One ");
  EXPECT_EQ(credential.tenant_id, "t1");
  EXPECT_EQ(credential.device_id, "mac-1");
  EXPECT_EQ(credential.credential_id.size(), 36u);
  EXPECT_EQ(credential.secret.size(), 43u);
  // 30 days from May 1 reach May 31, 60 reach June 30 and 90 reach July 30.
  EXPECT_EQ(credential.expires_at, at("2024-07-30T09:00:00Z"));  // 90 days
  // IFNULL is needed because joining text with NULL gives NULL in SQL, which would hide the other
  // columns. The "-" shows that claiming alone does not count as the device being seen.
  EXPECT_EQ(scalar("SELECT display_name || '/' || status || '/' || enrolled_at || '/' ||"
                   " IFNULL(last_seen_at, '-') FROM devices"),
            "Mac One/active/2024-05-01T09:00:00.000000Z/-");
  EXPECT_EQ(scalar("SELECT name || '/' || activated_at FROM device_credentials"),
            "initial enrollment/2024-05-01T09:00:00.000000Z");
  EXPECT_EQ(scalar("SELECT claimed_device_id || '/' || used_at FROM enrollment_tokens"),
            "mac-1/2024-05-01T09:00:00.000000Z");

  // The secret appears nowhere in the database files, not even in the log.
  const std::string secret(credential.secret.view());
  // The suffix "-wal" names SQLite's write-ahead log, where committed pages can stay until a
  // checkpoint copies them into the main file. Both files have to be searched.
  for (const char* suffix : {"", "-wal"}) {
    EXPECT_EQ(file_bytes(path() + suffix).find(secret), std::string::npos) << suffix;
    EXPECT_EQ(file_bytes(path() + suffix).find(grant.token), std::string::npos) << suffix;
  }

  // The cipher is the authenticator's resolver: the collector's first
  // signed request is accepted, and it ends the resume window.
  appliance::DeviceHmacAuthenticator authenticator(database_, cipher_, 300);
  // This must run before the signed request. It shows the grant can still be resumed, so the
  // refusal of the identical claim afterwards is due to the authentication in between.
  EXPECT_EQ(claim(grant.token).credential_id, credential.credential_id);
  // The request is stamped 09:00:30 and judged at 09:00:00, so a clock 30 seconds ahead is
  // tolerated.
  appliance::AuthenticatedDevice device =
      authenticator.authenticate(signed_poll(credential, "nonce-0123456789abcdef"), kT0);
  EXPECT_EQ(device.device_id, "mac-1");
  EXPECT_EQ(claim_failure(grant.token), "enrollment grant is invalid or expired");

  // A changed nonce no longer opens the stored secret.
  run("UPDATE device_credentials SET secret_iv = 'AAAAAAAAAAAAAAAA'");
  // Signs with a new request nonce, so the request cannot be taken for a repeat of the first. The
  // replaced secret_iv has the 16 characters of a 12-byte nonce, so its length is right and only
  // its content differs.
  EXPECT_EQ(failure<appliance::CollectorAuthenticationError>([&] {
              authenticator.authenticate(signed_poll(credential, "nonce-fedcba9876543210"), kT0);
            }),
            "collector credential material is unavailable");
}

TEST_F(EnrollmentTest, ClaimRefusals) {
  // One message covers a wrong device, expiry, revocation, an unknown token and a suspended
  // tenant, so a claimant does not learn which condition failed.
  const std::string unavailable = "enrollment grant is invalid or expired";
  EnrollmentGrant expected = service_.issue_grant("t1", "admin", kT0, minutes(15), "mac-7");
  EXPECT_EQ(claim_failure(expected.token, "mac-1"), unavailable);

  EnrollmentGrant expiring = service_.issue_grant("t1", "admin", kT0, minutes(5));
  // The expiry instant is exclusive: a 5-minute grant issued at 09:00 is already dead at exactly
  // 09:05.
  EXPECT_EQ(claim_failure(expiring.token, "mac-1", "Mac", at("2024-05-01T09:05:00Z")), unavailable);

  EnrollmentGrant revoked = service_.issue_grant("t1", "admin", kT0);
  // The result says whether this call revoked anything: false for a grant of another tenant, true
  // the first time, false on a repeat.
  EXPECT_FALSE(service_.revoke_grant("t2", revoked.token_id, kT0));  // another tenant's grant
  EXPECT_TRUE(service_.revoke_grant("t1", revoked.token_id, kT0));
  EXPECT_FALSE(service_.revoke_grant("t1", revoked.token_id, kT0));
  EXPECT_EQ(claim_failure(revoked.token), unavailable);

  EXPECT_EQ(claim_failure(std::string(43, 'x')), unavailable);  // never issued
  // Lengths 31 and 129 are refused as malformed with a different message, while the 43-character
  // token above is well formed and merely unknown.
  EXPECT_EQ(claim_failure(std::string(31, 'x')), "enrollment grant is invalid");
  EXPECT_EQ(claim_failure(std::string(129, 'x')), "enrollment grant is invalid");

  // The grant has to be issued before the suspension, because issuing is refused for a suspended
  // tenant. The claim then shows that the tenant's status is checked again at claim time.
  EnrollmentGrant suspended = service_.issue_grant("t2", "admin", kT0);
  run("UPDATE tenants SET status = 'suspended' WHERE tenant_id = 't2'");
  EXPECT_EQ(claim_failure(suspended.token), unavailable);

  // Argument checks come before the grant is looked at.
  EnrollmentGrant good = service_.issue_grant("t1", "admin", kT0);
  EXPECT_EQ(failure<ValueError>([&] { claim(good.token, "mac 1"); }), "device identity is invalid");
  EXPECT_EQ(failure<ValueError>([&] { claim(good.token, "mac-1", " "); }),
            "device display name must contain between 1 and 100 characters");
  EXPECT_EQ(failure<ValueError>([&] { claim(good.token, "mac-1", std::string(101, 'n')); }),
            "device display name must contain between 1 and 100 characters");
  // The platform name is matched with its case: "macOS" is refused where "macos" is accepted.
  EXPECT_EQ(
      failure<ValueError>([&] { service_.claim_grant(good.token, "mac-1", "Mac", "macOS", kT0); }),
      "device platform is not supported");
  // 23 hours is just under the one-day minimum for a credential.
  EXPECT_EQ(failure<ValueError>(
                [&] { service_.claim_grant(good.token, "mac-1", "Mac", "macos", kT0, hours(23)); }),
            "device credential lifetime must be between 1 and 365 days");

  // This succeeds with the token used in the failed attempts above, so a rejected argument does
  // not use up the grant.
  claim(good.token, "mac-1");
  EnrollmentGrant second = service_.issue_grant("t1", "admin", kT0);
  EXPECT_EQ(claim_failure(second.token, "mac-1"), "device identity is already registered");
  // A fresh grant enrols another device.
  EnrollmentGrant other = service_.issue_grant("t1", "admin", kT0);
  EXPECT_EQ(claim(other.token, "mac-2").device_id, "mac-2");
  // Only mac-1 and mac-2 exist, so none of the refused claims left a device or credential behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), "2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credentials"), "2");
}

TEST_F(EnrollmentTest, ResumeReturnsTheSameCredentialAndNothingElse) {
  EnrollmentGrant grant = service_.issue_grant("t1", "admin", kT0);
  EnrolledDeviceCredential first = claim(grant.token, "mac-1", "Mac One");
  const Timestamp later = at("2024-05-01T09:10:00Z");
  // The name is trimmed before it is compared with the stored one, so the extra spaces do not
  // prevent the resume. At 09:10 the grant's default lifetime is still running.
  EnrolledDeviceCredential again = claim(grant.token, "mac-1", " Mac One ", later);
  EXPECT_EQ(again.credential_id, first.credential_id);
  EXPECT_EQ(again.secret.view(), first.secret.view());
  EXPECT_EQ(again.expires_at, first.expires_at);
  EXPECT_EQ(again.tenant_id, "t1");

  const std::string unavailable = "enrollment grant is invalid or expired";
  // Device identity and display name must both match the first claim; each of these two calls
  // changes just one of them.
  EXPECT_EQ(claim_failure(grant.token, "mac-2", "Mac One", later), unavailable);
  EXPECT_EQ(claim_failure(grant.token, "mac-1", "Mac 1", later), unavailable);
  EXPECT_EQ(claim_failure(grant.token, "mac-1", "Mac One", at("2024-05-01T09:15:00Z")),
            unavailable);  // the grant's own expiry ends the window
  // The revocation is stamped 09:11 and the claim below runs at 09:10, yet it is refused: a
  // revocation mark ends the resume whatever its time.
  run("UPDATE device_credentials SET revoked_at = '2024-05-01T09:11:00.000000Z'");
  EXPECT_EQ(claim_failure(grant.token, "mac-1", "Mac One", later), unavailable);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credentials"), "1");
}

// Two enrollers race for one grant: one device and one credential result,
// and the loser with the same details resumes to the same credential.
TEST_F(EnrollmentTest, ConcurrentClaimsOfOneGrantMakeOneDevice) {
  for (int round = 0; round < 4; ++round) {
    EnrollmentGrant grant = service_.issue_grant("t1", "admin", kT0);
    const std::string device = "mac-" + std::to_string(round);
    // Even rounds have both threads claim the same device, so the loser resumes. Odd rounds give
    // the second thread the "-b" name, so the loser must be refused.
    const bool same_device = round % 2 == 0;
    // Each thread writes only the slots of its own index and the main thread reads them after both
    // joins, so no lock is needed.
    std::string ids[2];
    std::string errors[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // The rest is captured by reference and outlives the threads, which are joined within the
      // round.
      threads[i] = std::thread([&, i] {
        try {
          ids[i] = claim(grant.token, same_device || i == 0 ? device : device + "-b", "Mac")
                       .credential_id;
        } catch (const EnrollmentError& error) {
          // Errors are carried out as text because an exception that leaves a thread's function
          // terminates the whole process.
          errors[i] = error.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    if (same_device) {
      EXPECT_EQ(ids[0], ids[1]);
      EXPECT_FALSE(ids[0].empty());
    } else {
      // One empty id and one filled one: exactly one thread won, whichever it was. Joining the two
      // error strings below checks the same without knowing the loser.
      EXPECT_NE(ids[0].empty(), ids[1].empty());
      EXPECT_EQ(errors[0] + errors[1], "enrollment grant is invalid or expired");
    }
  }
  // Four rounds with one device each, in both kinds of round.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM devices"), "4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credentials"), "4");
}

TEST_F(EnrollmentTest, AccountGrantsFollowTheAccountsAuthority) {
  run("INSERT INTO endpoint_accounts (tenant_id, account_id, username, display_name,"
      " password_hash, password_version, setup_completed_at, status, created_at) VALUES"
      " ('t1', 'acct-1', 'ann', 'Ann', 'h', 1, '2024-05-01T08:00:00.000000Z', 'active',"
      " '2024-05-01T08:00:00.000000Z')");
  EnrollmentGrant grant = service_.issue_grant("t1", "acct-1", kT0);
  EnrollmentGrant plain = service_.issue_grant("t1", "admin", kT0);
  // This row ties the grant to the account at password version 1. The plain grant gets no such row
  // and therefore has no account context.
  run("INSERT INTO account_enrollment_grants (token_id, tenant_id, account_id, password_version)"
      " VALUES ('" +
      grant.token_id + "', 't1', 'acct-1', 1)");

  AccountEnrollmentContext context = service_.account_context_for_grant(grant.token, kT0);
  EXPECT_EQ(context.account_id, "acct-1");
  EXPECT_EQ(context.tenant_id, "t1");
  EXPECT_EQ(context.network_name, "Network One");
  EXPECT_EQ(failure<EnrollmentError>([&] { service_.account_context_for_grant(plain.token, kT0); }),
            "account enrollment context is unavailable");

  // The grant was recorded at version 1, so raising the account to 2 cuts off grants made under
  // the earlier password.
  run("UPDATE endpoint_accounts SET password_version = 2");
  EXPECT_EQ(failure<EnrollmentError>([&] { service_.account_context_for_grant(grant.token, kT0); }),
            "account enrollment context is unavailable");
  EXPECT_EQ(claim_failure(grant.token), "account enrollment authority is no longer active");
  // Puts the version back to 1 while disabling the account, so that the next refusal can come only
  // from the status.
  run("UPDATE endpoint_accounts SET password_version = 1, status = 'disabled'");
  EXPECT_EQ(claim_failure(grant.token), "account enrollment authority is no longer active");
  run("UPDATE endpoint_accounts SET status = 'active'");
  // Once the account is active again at the recorded version the same token works, so the earlier
  // refusals did not consume the grant.
  EXPECT_EQ(claim(grant.token).device_id, "mac-1");
}

TEST_F(EnrollmentTest, DevicesAreListedAndRevoked) {
  claim(service_.issue_grant("t1", "admin", kT0).token, "mac-b", "beta");
  claim(service_.issue_grant("t1", "admin", kT0).token, "mac-a", "Alpha");
  EnrolledDeviceCredential gamma =
      claim(service_.issue_grant("t1", "admin", kT0).token, "mac-c", "ALPHA");
  claim(service_.issue_grant("t2", "admin", kT0).token, "mac-z", "Zed");
  // Sorted by display name without regard to case. A byte-wise sort would put "ALPHA" (mac-c)
  // before "Alpha" (mac-a). Tenant t2's mac-z must not appear.
  std::vector<DeviceSummary> devices = service_.list_devices("t1", kT0);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].device_id, "mac-a");
  EXPECT_EQ(devices[1].device_id, "mac-c");
  EXPECT_EQ(devices[2].device_id, "mac-b");
  EXPECT_EQ(devices[0].active_credentials, 1);
  EXPECT_EQ(devices[0].enrolled_at, kT0);
  EXPECT_FALSE(devices[0].last_seen_at);

  // The only active credential cannot be retired; with a replacement it can.
  EXPECT_EQ(failure<EnrollmentError>(
                [&] { service_.revoke_credential("t1", "mac-c", gamma.credential_id, kT0); }),
            "credential cannot be retired without an active replacement");
  store_.register_device_credential("replacement", "t1", "mac-c", "rotation", "x", "y", kT0,
                                    at("2025-01-01T00:00:00Z"));
  // Sets activated_at directly, so the replacement counts as an active credential without going
  // through a rotation.
  run("UPDATE device_credentials SET activated_at = created_at WHERE credential_id = "
      "'replacement'");
  EXPECT_TRUE(service_.revoke_credential("t1", "mac-c", gamma.credential_id, kT0));
  EXPECT_EQ(service_.list_devices("t1", kT0)[1].active_credentials, 1);

  // An unclaimed grant reserved for mac-c. Revoking the device must revoke it too, or the grant
  // would outlive the device it names.
  EnrollmentGrant waiting = service_.issue_grant("t1", "admin", kT0, minutes(15), "mac-c");
  EXPECT_FALSE(service_.revoke_device("t2", "mac-c", kT0));  // scoped to the tenant
  EXPECT_TRUE(service_.revoke_device("t1", "mac-c", kT0));
  // The repeat an hour later changes nothing: the row checked next still carries the first
  // revocation time, 09:00.
  EXPECT_FALSE(service_.revoke_device("t1", "mac-c", at("2024-05-01T10:00:00Z")));
  EXPECT_EQ(scalar("SELECT status || '/' || revoked_at FROM devices WHERE device_id = 'mac-c'"),
            "revoked/2024-05-01T09:00:00.000000Z");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credentials WHERE device_id = 'mac-c'"
                   " AND revoked_at IS NULL"),
            "0");
  EXPECT_EQ(scalar("SELECT revoked_at IS NOT NULL FROM enrollment_tokens WHERE token_id = '" +
                   waiting.token_id + "'"),
            "1");
  // A revoked device stays in the list, at the same position, with no active credentials.
  EXPECT_EQ(service_.list_devices("t1", kT0)[1].active_credentials, 0);
}

// The whole exchange with the collector's own envelope code on the other
// side: delivery to the predecessor, identical redelivery, acknowledgement
// with the replacement, and the old credential retired.
TEST_F(EnrollmentTest, CredentialRotationDeliversOnceSealedAndSwitchesAtAcknowledgement) {
  appliance::DeviceHmacAuthenticator authenticator(database_, cipher_, 900);
  DeviceCredentialRotationService rotation(database_, cipher_, authenticator);
  EnrolledDeviceCredential credential = claim(service_.issue_grant("t1", "admin", kT0).token);
  int nonce = 0;
  // Signs for whichever credential id and secret are passed, so the same helper speaks for the old
  // credential and for its replacement. The method follows from the path, and the counter gives
  // each request a nonce of its own.
  auto signed_as = [&](const std::string& id, std::string_view secret, const std::string& path,
                       const std::string& body = "") {
    appliance::SignedCollectorRequest request{
        path == "/v1/agent/credential-rotation/ack" ? "POST" : "GET",
        path,
        "",
        id,
        "2024-05-01T09:00:30Z",
        "nonce-rotation-" + std::to_string(++nonce) + "-0123456789",
        body};
    request.signature =
        hmac_sha256_hex(secret, appliance::DeviceHmacAuthenticator::canonical_request(request));
    return request;
  };
  const std::string poll_path = "/v1/agent/credential-rotation";
  const std::string ack_path = "/v1/agent/credential-rotation/ack";

  // With no rotation started, a valid poll simply returns nothing.
  EXPECT_FALSE(rotation.poll(
      signed_as(credential.credential_id, credential.secret.view(), poll_path), "mac-1", kT0));
  CredentialRotationState started = rotation.initiate("t1", "mac-1", "admin", kT0);
  EXPECT_EQ(started.status, "pending");
  EXPECT_EQ(started.predecessor_credential_id, credential.credential_id);
  EXPECT_EQ(failure<EnrollmentError>([&] { rotation.initiate("t1", "mac-1", "admin", kT0); }),
            "device already has a pending credential rotation");
  // The signature is valid for mac-1's credential, but the call names mac-2, so the device must
  // match the credential that signed.
  EXPECT_EQ(failure<EnrollmentError>([&] {
              rotation.poll(
                  signed_as(credential.credential_id, credential.secret.view(), poll_path), "mac-2",
                  kT0);
            }),
            "credential rotation target does not match device");

  auto first = rotation.poll(
      signed_as(credential.credential_id, credential.secret.view(), poll_path), "mac-1", kT0);
  auto second = rotation.poll(
      signed_as(credential.credential_id, credential.secret.view(), poll_path), "mac-1", kT0);
  ASSERT_TRUE(first && second);
  // The two polls carry different nonces yet return the same JSON, so a collector that lost the
  // first reply receives the same replacement again.
  EXPECT_EQ(compact_json(*first), compact_json(*second));
  // Opening the envelope takes the predecessor's secret along with the device and predecessor ids,
  // so only the holder of the current credential can read the replacement.
  const protocol::CredentialRotationMaterial material = protocol::decrypt_rotation_envelope(
      protocol::CredentialRotationEnvelope::from_json(*first), credential.secret.view(), "mac-1",
      credential.credential_id, kT0);
  EXPECT_EQ(material.replacement_credential_id, started.replacement_credential_id);

  // Signed with the replacement, which proves the collector has opened the envelope before the old
  // credential is given up.
  auto acknowledged = rotation.acknowledge(
      signed_as(material.replacement_credential_id, material.replacement_secret, ack_path, "{}"),
      kT0);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->status, "acknowledged");
  EXPECT_TRUE(acknowledged->changed);
  // Repeating the acknowledgement succeeds with changed set to false, so a collector that missed
  // the first answer can send it again.
  auto again = rotation.acknowledge(
      signed_as(material.replacement_credential_id, material.replacement_secret, ack_path, "{}"),
      kT0);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  // The old credential authenticated the polls above and is refused from the acknowledgement on.
  EXPECT_THROW(authenticator.authenticate(
                   signed_as(credential.credential_id, credential.secret.view(), poll_path), kT0),
               appliance::CollectorAuthenticationError);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credentials WHERE activated_at IS NOT NULL"
                   " AND revoked_at IS NULL"),
            "1");

  // A rotation whose delivery window passed is cancelled by the next poll.
  rotation.initiate("t1", "mac-1", "admin", kT0, std::chrono::hours(24 * 90),
                    std::chrono::minutes(5));
  // Six minutes is one past the five-minute delivery window. The poll is signed with the first
  // rotation's replacement, which is now the device's current credential.
  EXPECT_FALSE(rotation.poll(
      signed_as(material.replacement_credential_id, material.replacement_secret, poll_path),
      "mac-1", kT0.plus_micros(int64_t{6} * 60 * 1'000'000)));
  // group_concat joins all matching rows, so the bare word "cancelled" also proves there is only
  // one such rotation.
  EXPECT_EQ(scalar("SELECT group_concat(status) FROM device_credential_rotations"
                   " WHERE status <> 'acknowledged'"),
            "cancelled");
}

// A rotation must never leave a device stuck: one that went offline past
// its deadline, one that took the envelope ten times without acknowledging,
// and one whose replacement an administrator revoked all end, the device
// keeps the credential it signs with, and the next rotation can start.
TEST_F(EnrollmentTest, RotationsThatCannotFinishEndAndNeverBlockTheNext) {
  appliance::DeviceHmacAuthenticator authenticator(database_, cipher_, 900);
  DeviceCredentialRotationService rotation(database_, cipher_, authenticator);
  EnrolledDeviceCredential credential = claim(service_.issue_grant("t1", "admin", kT0).token);
  int nonce = 0;
  // Stamps the request with the same time the service is given, so the jumps of several days below
  // do not make the request itself look stale.
  auto poll = [&](const Timestamp& now) {
    appliance::SignedCollectorRequest request{
        "GET",
        "/v1/agent/credential-rotation",
        "",
        credential.credential_id,
        now.iso_text(),
        "nonce-stuck-" + std::to_string(++nonce) + "-0123456789",
        ""};
    request.signature = hmac_sha256_hex(
        credential.secret.view(), appliance::DeviceHmacAuthenticator::canonical_request(request));
    return rotation.poll(request, "mac-1", now);
  };
  // Lists the rotation statuses from oldest to newest, so each later check shows the whole history
  // and not just the latest row.
  auto statuses = [&] {
    return scalar(
        "SELECT group_concat(status, ' ') FROM (SELECT status FROM"
        " device_credential_rotations ORDER BY created_at, rotation_id)");
  };
  // A day in microseconds is 86,400,000,000, beyond the range of 32 bits, so the product is formed
  // in int64_t.
  const int64_t kDay = int64_t{86400} * 1'000'000;

  // Offline for days: the next initiate cancels the stale rotation itself.
  CredentialRotationState stale = rotation.initiate("t1", "mac-1", "admin", kT0);
  const Timestamp later = kT0.plus_micros(3 * kDay);
  // The stale rotation was never polled, so no device can hold its replacement and the service is
  // free to cancel it.
  rotation.initiate("t1", "mac-1", "admin", later);
  EXPECT_EQ(statuses(), "cancelled pending");
  // Cancelling also revokes the replacement credential that was prepared for the rotation.
  EXPECT_EQ(scalar("SELECT revoked_at IS NOT NULL FROM device_credentials WHERE credential_id = '" +
                   stale.replacement_credential_id + "'"),
            "1");

  // Ten deliveries without an acknowledgement: the eleventh poll ends it.
  for (int delivery = 1; delivery <= 10; ++delivery) {
    // The polls are one microsecond apart, so time hardly moves and only the number of deliveries
    // can end the rotation.
    ASSERT_TRUE(poll(later.plus_micros(delivery))) << delivery;
  }
  EXPECT_FALSE(poll(later.plus_micros(11)));
  // Once the eleventh poll has cancelled the rotation, a further poll finds nothing pending and
  // returns empty without an error.
  EXPECT_FALSE(poll(later.plus_micros(12)));
  EXPECT_EQ(statuses(), "cancelled cancelled");

  // The replacement being delivered is revoked: the rotation ends with it.
  const Timestamp third = later.plus_micros(kDay / 2);
  CredentialRotationState revoked = rotation.initiate("t1", "mac-1", "admin", third);
  ASSERT_TRUE(poll(third.plus_micros(1)));
  // Allowed although a rotation is running, because the predecessor is still the device's active
  // credential.
  EXPECT_TRUE(service_.revoke_credential("t1", "mac-1", revoked.replacement_credential_id,
                                         third.plus_micros(2)));
  EXPECT_EQ(statuses(), "cancelled cancelled cancelled");
  EXPECT_FALSE(poll(third.plus_micros(3)));
  // Rotations that ended without an acknowledgement keep no sealed envelope in their rows.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM device_credential_rotations"
                   " WHERE envelope_ciphertext IS NOT NULL"),
            "0");

  // Through all of it the device kept the credential it signs with.
  EXPECT_NO_THROW(authenticator.authenticate(signed_poll(credential, "nonce-after-0123456789"),
                                             kT0.plus_micros(30 * 1'000'000)));
  CredentialRotationState last = rotation.initiate("t1", "mac-1", "admin", third.plus_micros(4));
  EXPECT_EQ(last.status, "pending");

  // Delivered, then offline past the deadline: the device may hold only the
  // replacement by now, so a new rotation waits, and the late
  // acknowledgement still completes this one.
  auto envelope = poll(third.plus_micros(5));
  ASSERT_TRUE(envelope);
  const protocol::CredentialRotationMaterial material = protocol::decrypt_rotation_envelope(
      protocol::CredentialRotationEnvelope::from_json(*envelope), credential.secret.view(), "mac-1",
      credential.credential_id, third.plus_micros(5));
  // Three days on, the same gap that let the stale rotation be replaced earlier. The difference is
  // that this envelope has been delivered, so the new initiate must be refused.
  const Timestamp back = third.plus_micros(3 * kDay);
  EXPECT_EQ(failure<EnrollmentError>([&] { rotation.initiate("t1", "mac-1", "admin", back); }),
            "device already has a pending credential rotation");
  appliance::SignedCollectorRequest ack{"POST",
                                        "/v1/agent/credential-rotation/ack",
                                        "{}",
                                        material.replacement_credential_id,
                                        back.iso_text(),
                                        "nonce-late-ack-0123456789",
                                        ""};
  // The device answers with the replacement secret from the envelope, as it may no longer hold the
  // old one.
  ack.signature = hmac_sha256_hex(material.replacement_secret,
                                  appliance::DeviceHmacAuthenticator::canonical_request(ack));
  auto acknowledged = rotation.acknowledge(ack, back);
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->status, "acknowledged");
}

}  // namespace
}  // namespace varnholt::enrollment
