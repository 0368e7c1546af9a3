/*
 * Feeds signed event batches to the ingestion service, backed by a real authenticator, store and
 * database file, and checks both the answer and the rows left behind. A request passes the size
 * limit, then authentication, which uses up its nonce, and then schema validation; a conflict with
 * a stored event also comes to light only after the nonce is used. Counts of nonces, events and
 * detection jobs therefore show how far a refused request came. The schema table at the end calls
 * the batch parser directly, without signatures.
 */
#include "appliance/data/ingestion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "collector_test_support.h"

namespace varnholt::appliance {
namespace {

// The clock is fixed and kStamp names the same instant, so a request signed with kStamp lies in
// the middle of the authenticator's 300-second window however slowly the test runs.
const Timestamp kNow = Timestamp::parse("2024-05-01T09:00:00Z");
const std::string kStamp = "2024-05-01T09:00:00Z";

// A valid event, which tests then spoil in one place. Its time is 06:59:00.5 in UTC, two hours
// before kNow, so accepting it shows that the request window does not apply to event times. A null
// source_ip and an absent target are both allowed.
Json event_json(const std::string& id, const std::string& device = "mac-1") {
  return Json{{"event_id", id},
              {"event_type", "process_start"},
              {"timestamp", "2024-05-01T08:59:00.5+02:00"},
              {"actor", "alice"},
              {"source_ip", nullptr},
              {"device_id", device},
              {"attributes", {{"path", "/bin/sh"}}}};
}

// Returns the exact bytes that are signed and sent, so the size of this string is the size the
// body limit sees.
std::string batch(const std::vector<Json>& events) {
  return canonical_json(Json{{"events", events}});
}

class IngestionTest : public testing::CollectorTest {
 protected:
  // Each call signs with a new nonce, nonce-1-abcdefghijkl for the first, so posting the same body
  // twice is a resend and not a replay. To test a replay, pass the same request object twice.
  // Credential and secret belong together and must be changed together.
  SignedCollectorRequest post(const std::string& body, const std::string& credential = "cred-1",
                              const std::string& secret = testing::kSecret1) {
    return signed_request("POST", "/v1/ingest/events", body, kStamp,
                          "nonce-" + std::to_string(++nonces_) + "-abcdefghijkl", credential,
                          secret);
  }

  // "accepted/duplicates" or the error kind and message.
  std::string outcome(const SignedCollectorRequest& request) {
    // Handlers are tried from the top, so a class derived from another one listed here must stand
    // before it, or the prefix would name the base. An exception of a type not listed escapes and
    // fails the test.
    try {
      CollectorIngestionResult r = service_.ingest(request, kNow);
      return std::to_string(r.accepted) + "/" + std::to_string(r.duplicates);
    } catch (const DeviceBindingError& e) {
      return std::string("binding: ") + e.what();
    } catch (const CollectorIngestionError& e) {
      return std::string("ingestion: ") + e.what();
    } catch (const CollectorReplayError& e) {
      return std::string("replay: ") + e.what();
    } catch (const CollectorAuthenticationError& e) {
      return std::string("authentication: ") + e.what();
    } catch (const EventIdentityConflict& e) {
      return std::string("conflict: ") + e.what();
    }
  }

  int64_t event_count() { return std::stoll(scalar("SELECT COUNT(*) FROM events")); }

  int nonces_ = 0;
  // 1024 is the smallest limit the service accepts, which keeps the limit test short. Larger
  // batches need a service of their own, as in the concurrent test.
  CollectorIngestionService service_{authenticator_, store_, 1024};
};

TEST_F(IngestionTest, BodyLimitIsChecked) {
  // One below the lowest and one above the highest allowed value.
  for (int64_t bad : {1023, 16000001}) {
    try {
      CollectorIngestionService service(authenticator_, store_, bad);
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "max_body_bytes must be between 1024 and 16000000");
    }
  }
  EXPECT_NO_THROW(CollectorIngestionService(authenticator_, store_, 16000000));

  // Padding inside an attribute brings the body to exactly the limit.
  Json event = event_json("e1");
  std::string body = batch({event});
  // The empty pad is added first so that the measured size already includes its key and quotes.
  // Each x then adds one byte: if the body measures 190 bytes, 834 of them bring it to 1024.
  event["attributes"]["pad"] = "";
  event["attributes"]["pad"] = std::string(1024 - batch({event}).size(), 'x');
  body = batch({event});
  ASSERT_EQ(body.size(), 1024u);
  EXPECT_EQ(outcome(post(body)), "1/0");
  // The new id is as long as the old one, so the single added x makes the body 1025 bytes, one
  // over the limit.
  event["event_id"] = "e2";
  event["attributes"]["pad"] = event["attributes"]["pad"].get<std::string>() + "x";
  EXPECT_EQ(outcome(post(batch({event}))),
            "ingestion: collector request exceeds the ingestion limit");
  EXPECT_EQ(nonce_count(), 1);  // the oversized request never reached authentication
}

// The end-to-end case: a request signed by hand with openssl, then the
// refusals that must each store nothing.
TEST_F(IngestionTest, HandSignedBatchAndItsRefusals) {
  const std::string body = batch({event_json("e1"), event_json("e2")});
  const std::string nonce = "3f2a9c0e7b1d4e8f9a6b5c4d3e2f1a0b";
  const std::string body_file = (dir_ / "body").string();
  const std::string canonical_file = (dir_ / "canonical").string();
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // when openssl reads it below.
  std::ofstream(body_file, std::ios::binary) << body;
  // The signed text is method, path, timestamp, nonce and the hex SHA-256 of the body, joined by
  // line feeds with none at the end. It is spelled out here and not taken from canonical_request,
  // which would hide a mistake shared by signer and verifier.
  std::ofstream(canonical_file, std::ios::binary)
      << "POST\n/v1/ingest/events\n" + kStamp + "\n" + nonce + "\n" + testing::openssl_dgst(body_file);
  SignedCollectorRequest request{
      "POST", "/v1/ingest/events", body, "cred-1", kStamp, nonce,
      testing::openssl_dgst("-hmac " + testing::kSecret1 + " " + canonical_file)};
  CollectorIngestionResult result = service_.ingest(request, kNow);
  EXPECT_EQ(result.tenant_id, "t1");
  EXPECT_EQ(result.device_id, "mac-1");
  EXPECT_EQ(result.accepted, 2);
  EXPECT_EQ(result.duplicates, 0);
  EXPECT_EQ(result.event_ids, (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM detection_jobs WHERE status = 'pending'"), "2");
  // The events are stored by now, yet the answer is a replay and not 0/2: the nonce is judged
  // before the events are looked at.
  EXPECT_EQ(outcome(request), "replay: collector request nonce was replayed");

  // The digits stand for the same value, but a signature is accepted in lower case only.
  SignedCollectorRequest upper = post(batch({event_json("e3")}));
  for (char& c : upper.signature) c = static_cast<char>(toupper(c));
  // 08:54:59 is 301 seconds before kNow, one more than allowed. The signature is correct for this
  // stamp, so only the time can be at fault.
  SignedCollectorRequest stale = signed_request("POST", "/v1/ingest/events", batch({event_json("e4")}),
                                                "2024-05-01T08:54:59Z", "stale-nonce-0123456");
  Json extra = event_json("e6");
  extra["user"] = "x";
  Json changed = event_json("e1");
  changed["actor"] = "mallory";
  struct Case {
    const char* name;
    SignedCollectorRequest request;
    const char* outcome;
  };
  // Two of the batches put a good event, e5 or e8, ahead of the bad one, so that a batch stored in
  // part would show in the counts below.
  const std::vector<Case> cases = {
      {"upper-case signature", upper, "authentication: collector signature is invalid"},
      {"outside the window", stale,
       "authentication: collector timestamp is outside the allowed window"},
      {"another device's event", post(batch({event_json("e5"), event_json("e7", "mac-2")})),
       "binding: every collector event must match the authenticated device"},
      {"extra key", post(batch({extra})),
       "ingestion: collector event batch failed schema validation"},
      {"event id reused with other content", post(batch({event_json("e8"), changed})),
       "conflict: event identity already exists with different content"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.request), c.outcome) << c.name;
  }
  // Still the two events and two jobs of the first request: a refused batch leaves neither behind.
  EXPECT_EQ(event_count(), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM detection_jobs"), "2");
}

TEST_F(IngestionTest, ResendsReportDuplicates) {
  EXPECT_EQ(outcome(post(batch({event_json("e1"), event_json("e2")}))), "2/0");
  // The fresh nonce gets the same events past the replay check, and the store then counts them as
  // duplicates instead of refusing them.
  CollectorIngestionResult again =
      service_.ingest(post(batch({event_json("e1"), event_json("e2")})), kNow);
  EXPECT_EQ(again.accepted, 0);
  EXPECT_EQ(again.duplicates, 2);
  EXPECT_TRUE(again.event_ids.empty());
  // The known event stands between two new ones, so the result must skip it and go on, and
  // event_ids must list just the new ones in batch order.
  CollectorIngestionResult mixed =
      service_.ingest(post(batch({event_json("e3"), event_json("e1"), event_json("e4")})), kNow);
  EXPECT_EQ(mixed.accepted, 2);
  EXPECT_EQ(mixed.duplicates, 1);
  EXPECT_EQ(mixed.event_ids, (std::vector<std::string>{"e3", "e4"}));
}

TEST_F(IngestionTest, SchemaValidationAfterAuthenticationConsumesTheNonce) {
  Json no_device = event_json("e2");
  no_device.erase("device_id");
  SignedCollectorRequest request = post(batch({event_json("e1"), no_device}));
  EXPECT_EQ(outcome(request), "ingestion: collector event batch failed schema validation");
  // The nonce stays used although the batch was refused, so a sender has to sign a corrected batch
  // with a new one.
  EXPECT_EQ(nonce_count(), 1);
  EXPECT_EQ(outcome(request), "replay: collector request nonce was replayed");
  EXPECT_EQ(event_count(), 0);
}

// Senders whose writes share transactions still get their own outcome each:
// a conflicting or replayed request fails alone and stores nothing.
TEST_F(IngestionTest, ConcurrentSendersEachGetTheirOwnOutcome) {
  // Twenty events do not fit the fixture's 1024 bytes.
  CollectorIngestionService service(authenticator_, store_, 1'000'000);
  constexpr int kSenders = 4, kBatches = 8, kEvents = 20;
  // Sized before the threads start and never resized, so each thread can append to its own inner
  // list without a lock.
  std::vector<std::vector<std::string>> outcomes(kSenders);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Senders 0 and 2 share one credential and 1 and 3 the other, so writes compete both within
      // a device and between devices.
      const std::string device = s % 2 == 0 ? "mac-1" : "mac-2";
      const std::string credential = s % 2 == 0 ? "cred-1" : "cred-2";
      const std::string& secret = s % 2 == 0 ? testing::kSecret1 : testing::kSecret2;
      auto send = [&](const std::string& body, const std::string& nonce) {
        SignedCollectorRequest request = signed_request("POST", "/v1/ingest/events", body, kStamp,
                                                        nonce, credential, secret);
        try {
          CollectorIngestionResult r = service.ingest(request, kNow);
          return std::to_string(r.accepted) + "/" + std::to_string(r.duplicates);
        } catch (const std::exception& e) {
          // Made a string explicitly because a lambda without a declared return type needs the
          // same type from each return.
          return std::string(e.what());
        }
      };
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Json> events;
        for (int e = 0; e < kEvents; ++e) {
          // Ids such as s0-b0-e0 differ between all senders and batches, so no sender can cause
          // another's duplicate or conflict.
          events.push_back(event_json(
              "s" + std::to_string(s) + "-b" + std::to_string(b) + "-e" + std::to_string(e), device));
        }
        const std::string nonce = "sender-" + std::to_string(s) + "-batch-" + std::to_string(b);
        outcomes[s].push_back(send(batch(events), nonce));
        outcomes[s].push_back(send(batch(events), nonce));  // replayed
        // This repeats the id of an event that the same thread has just stored, so the conflict is
        // certain whatever the other threads do. The new event in front of it must be undone with
        // it.
        Json changed = events.front();
        changed["actor"] = "mallory";
        outcomes[s].push_back(send(batch({event_json("new-" + nonce, device), changed}),
                                   nonce + "-conflict"));
      }
    });
  }
  for (auto& sender : senders) sender.join();

  for (const auto& sender : outcomes) {
    // Each batch left three outcomes in order: stored, replayed, conflicting.
    for (size_t i = 0; i < sender.size(); i += 3) {
      EXPECT_EQ(sender[i], std::to_string(kEvents) + "/0");
      EXPECT_EQ(sender[i + 1], "collector request nonce was replayed");
      EXPECT_EQ(sender[i + 2], "event identity already exists with different content");
    }
  }
  // 4 senders with 8 batches of 20 events make 640 events, and as many jobs. The nonces come to 4
  // * 8 * 2 = 64.
  const std::string stored = std::to_string(kSenders * kBatches * kEvents);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events"), stored);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM detection_jobs"), stored);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM events WHERE actor = 'mallory' OR event_id LIKE 'new-%'"),
            "0");
  // Each batch and each conflicting request consumed its nonce; replays did not.
  EXPECT_EQ(nonce_count(), kSenders * kBatches * 2);
}

TEST_F(IngestionTest, BatchSchema) {
  // Builds a batch of one valid event with a single key changed or removed, so a refusal can only
  // be due to that key.
  auto with = [](const char* key, Json value) {
    Json e = event_json("e1");
    // A discarded value means removal; null cannot serve for that, since null is itself a value
    // under test.
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = std::move(value);
    }
    return batch({e});
  };
  const Json removed = Json(Json::value_t::discarded);
  struct Case {
    const char* name;
    std::string body;
    bool valid;
  };
  std::vector<Json> thousand, thousand_and_one;
  // Events e0 to e999 go to the first list and e1000 to the second, which then receives copies of
  // the first thousand in front.
  for (int i = 0; i < 1001; ++i) {
    (i < 1000 ? thousand : thousand_and_one).push_back(event_json("e" + std::to_string(i)));
  }
  thousand_and_one.insert(thousand_and_one.begin(), thousand.begin(), thousand.end());
  // Limits are mostly tested on both sides, such as 45 and 46 for source_ip. That field is checked
  // by length alone: a row of 45 ones passes though it is no address.
  const std::vector<Case> cases = {
      {"source_ip of 45 characters", with("source_ip", std::string(45, '1')), true},
      {"source_ip of 1 character", with("source_ip", "1"), false},
      {"source_ip of 46 characters", with("source_ip", std::string(46, '1')), false},
      {"source_ip of two code points", with("source_ip", "\u00e9\u00e9"), true},
      {"target of 512 characters", with("target", std::string(512, 't')), true},
      {"target of 513 characters", with("target", std::string(513, 't')), false},
      {"empty target", with("target", ""), false},
      {"actor of 320 code points", with("actor", [] {
         // These 320 characters take 640 bytes in UTF-8, so the limit counts code points and not
         // bytes.
         std::string s;
         for (int i = 0; i < 320; ++i) s += "\u00e9";
         return s;
       }()), true},
      {"actor of 321 characters", with("actor", std::string(321, 'a')), false},
      {"empty actor", with("actor", ""), false},
      {"no attributes", with("attributes", removed), true},
      {"attributes null", with("attributes", nullptr), false},
      {"attributes a list", with("attributes", Json::array()), false},
      {"event_id with a slash", with("event_id", "a/b"), false},
      {"event_id of 129 characters", with("event_id", std::string(129, 'e')), false},
      {"event_type missing", with("event_type", removed), false},
      {"device_id null", with("device_id", nullptr), false},
      {"timestamp without offset", with("timestamp", "2024-05-01T09:00:00"), false},
      {"timestamp not a time", with("timestamp", "soon"), false},
      {"timestamp a number", with("timestamp", 1714554000), false},
      {"actor a number", with("actor", 7), false},
      {"extra batch key", canonical_json(Json{{"events", {event_json("e1")}}, {"v", 1}}), false},
      {"no events key", canonical_json(Json{{"items", {event_json("e1")}}}), false},
      {"empty list", batch({}), false},
      {"1000 events", batch(thousand), true},
      {"1001 events", batch(thousand_and_one), false},
      {"not JSON", "{\"events\": [", false},
      {"a list", canonical_json(Json::array({event_json("e1")})), false},
  };
  for (const Case& c : cases) {
    if (c.valid) {
      EXPECT_NO_THROW(parse_collector_event_batch(c.body)) << c.name;
    } else {
      // Each kind of bad body gives the same message, so the case name is what tells a failing row
      // apart.
      try {
        parse_collector_event_batch(c.body);
        ADD_FAILURE() << c.name;
      } catch (const CollectorIngestionError& error) {
        EXPECT_STREQ(error.what(), "collector event batch failed schema validation") << c.name;
      }
    }
  }
  // Acceptance alone does not show that values arrive intact, so one event is read back field by
  // field.
  std::vector<model::SecurityEvent> parsed =
      parse_collector_event_batch(with("source_ip", "10.0.0.1"));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0].source_ip, "10.0.0.1");
  EXPECT_FALSE(parsed[0].target);
  // The sender's offset is kept and not converted to UTC, and the fraction .5 is written with six
  // digits.
  EXPECT_EQ(parsed[0].timestamp.record_text(), "2024-05-01T08:59:00.500000+02:00");
  EXPECT_EQ(parsed[0].attributes, (Json{{"path", "/bin/sh"}}));
}

}  // namespace
}  // namespace varnholt::appliance
