// Signed deployments: the refusals of the verification, the status records and their projection
// onto the live engine, and the readers of the desired and completed deployment.
#include "deployments/deployment.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kv/files.hpp"
#include "kv/time.hpp"
#include "runtime_update/runtime_update.hpp"
#include "sample_policy.hpp"
#include "signed_fixture.hpp"
#include "signer.hpp"
#include "test_support.hpp"

namespace kv::helper::deployments {
namespace {

namespace fs = std::filesystem;
using kv::testing::read_file;
using kv::testing::ScopedEnv;
using kv::testing::TempDir;
using kv::testing::write_file;

// The verification tests hand this clock to verify_with_release_key, so limits such as 60 s
// against 61 s ahead are exact. Tests of functions called without a clock take kv::unix_time()
// instead.
constexpr std::uint64_t fixed_now = 1'900'000'000;
// Used both as the deployment's runtimeVersion and as the version in the manifests built here;
// cases that need a disagreement use version + 1. The expected status text further down spells it
// out as 7, so both must change together.
constexpr std::uint64_t version = 7;

// A helper configuration whose signing key is the test signer's, in a fresh directory.
class Deployments : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "state");
    config.signingPublicKeyFile = dir / "signing.pem";
    config.stateDirectory = dir / "state";
    // The public half is written to the path that the configuration names, so the code under test
    // loads its key from disk. A fatal failure here keeps the test body from running, where it
    // would only show up as misleading signature errors.
    ASSERT_TRUE(kv::testing::signer().write_public_key(config.signingPublicKeyFile));
  }

  // The policy is the same sample each time; only the node and the end of the grant vary. The
  // default node is where the "node-a" in later expectations comes from.
  Json bootstrap_value(std::uint64_t grant_exp, std::string_view node = "node-a") const {
    return kv::testing::sample_bootstrap(kv::testing::sample_policy("vless"), node, grant_exp);
  }
  // A deployment with a session whose grant outlives it by half an hour.
  Json with_session(Json value, std::uint64_t now) const {
    // Pass the same `now` that built the deployment. The deployment itself ends at now + 1800, the
    // limit that the grant cases below probe with 1799 and 1800.
    const Json bootstrap = bootstrap_value(now + 3600);
    // The same bootstrap goes in twice, signed and plain, so that the session members of the
    // deployment agree with the signed content. A case that wants a disagreement breaks one of
    // them afterwards.
    kv::testing::add_session(value, kv::testing::signer().envelope(kind_bootstrap, bootstrap), bootstrap);
    return value;
  }

  TempDir dir;
  Config config;
};

// ---------------------------------------------------------------------------------------------
// Verification.

struct VerifyCase {
  std::string name;
  // Runs on a valid deployment value before it is signed, so a refusal comes from the changed
  // member and not from a broken outer signature. The signer is the fixture's release key, for
  // cases that need a different manifest which still verifies.
  std::function<void(Json&, const kv::testing::Signer& release)> change;
  std::string error;  // empty: valid; a leading "~": the error contains the rest
};

class VerifyTable : public Deployments {
 protected:
  // Its public half is passed in directly by outcome(), so these tests do not depend on which
  // release key the build was given. The manifest inside the deployment is signed with it, while
  // the deployment envelope is signed with the test signer.
  kv::testing::Signer release = kv::testing::Signer::generate();

  // Folds the result into one string: empty for an accepted deployment, otherwise the message. The
  // table can then hold both kinds of expectation in a single column.
  std::string outcome(const Json& envelope) {
    auto verified = verify_with_release_key(config, envelope, release.public_key_raw(), [] { return fixed_now; });
    return verified ? std::string() : verified.error().message;
  }
};

// The manifest is signed as text, so it is serialised here before release_envelope gets it.
std::string manifest_text(std::uint64_t v, std::uint64_t expires) {
  return kv::json::dump_compact(kv::testing::runtime_manifest(v, expires));
}

// The first `count` members of a deployment value as a positional array, in declared order.
Json positional(const Json& value, std::size_t count) {
  // The order is the content of this table: a positional array carries no names, so element k is
  // read as the k-th declared member. `count` may be at most the 18 names listed; 17 leaves out
  // probeUrl, the last one.
  const char* const names[] = {"schemaVersion",   "deploymentId",   "revision",
                               "deviceId",        "platform",       "issuedAt",
                               "expiresAt",       "runtimeVersion", "minimumRuntimeVersion",
                               "runtimeManifest", "activation",     "requiredAfter",
                               "canProxy",        "bootstrap",      "configurationSha256",
                               "policySha256",    "nodeId",         "probeUrl"};
  Json array = Json::array();
  for (std::size_t k = 0; k < count; ++k) array.push_back(value[names[k]]);
  return array;
}

// Each case starts from a valid deployment, applies one change, signs the result and compares the
// message. Limits are tested in pairs, one value on each side, so that a comparison turned from
// "greater" to "greater or equal" fails a case.
TEST_F(VerifyTable, RefusesEveryBrokenRuleWithItsMessage) {
  const std::string invalid = "invalid signed deployment";
  const std::string mismatch = "deployment configuration identity mismatch";
  // Later cases call this first and then break one member, which leaves that member as the only
  // reason for the refusal.
  const auto session = [this](Json& d, const kv::testing::Signer&) { d = with_session(d, fixed_now); };
  // Builds a change with a chosen end of the grant and, unless `grant` is empty, a replaced grant
  // text. The text is copied into a std::string because the returned function outlives the view
  // passed in.
  const auto session_grant = [this](std::uint64_t exp, std::string_view grant) {
    return [this, exp, grant = std::string(grant)](Json& d, const kv::testing::Signer&) {
      Json bootstrap = bootstrap_value(exp);
      if (!grant.empty()) bootstrap["grant"] = grant;
      // The bootstrap is altered before this call, so the signed and the plain form both carry the
      // altered grant and the grant rule is what answers, not a digest or signature.
      kv::testing::add_session(d, kv::testing::signer().envelope(kind_bootstrap, bootstrap), bootstrap);
    };
  };
  const std::vector<VerifyCase> cases = {
      {"plain deployment", [](Json&, auto&) {}, ""},
      {"proxy allowed with a session", session, ""},
      {"as a positional array", [](Json& d, auto&) { d = positional(d, 18); }, ""},
      {"positional array one short", [](Json& d, auto&) { d = positional(d, 17); }, "~invalid length 17"},
      {"undeclared member", [](Json& d, auto&) { d["comment"] = "x"; }, "~unknown field `comment`"},
      {"first missing member in order",
       [](Json& d, auto&) {
         // Three members are missing and the message must name the one declared first. In
         // alphabetical order it would be canProxy, so this case tells declared order from sorted
         // order.
         d.erase("probeUrl");
         d.erase("canProxy");
         d.erase("revision");
       },
       "missing field `revision`"},
      {"schema version 2", [](Json& d, auto&) { d["schemaVersion"] = 2; }, invalid},
      {"upper-case deployment id", [](Json& d, auto&) { d["deploymentId"] = std::string(64, 'A'); }, ""},
      {"63-digit deployment id", [](Json& d, auto&) { d["deploymentId"] = std::string(63, 'a'); }, invalid},
      {"65-digit deployment id", [](Json& d, auto&) { d["deploymentId"] = std::string(65, 'a'); }, invalid},
      {"revision not hexadecimal", [](Json& d, auto&) { d["revision"] = std::string(63, 'a') + "g"; }, invalid},
      {"another platform", [](Json& d, auto&) { d["platform"] = "other-platform"; }, invalid},
      {"mixed-case device id", [](Json& d, auto&) { d["deviceId"] = "0F8c2A34-5b6D-4e7f-8A9b-0c1d2e3f4a5B"; }, ""},
      {"device id without hyphens", [](Json& d, auto&) { d["deviceId"] = "0f8c2a345b6d4e7f8a9b0c1d2e3f4a5b0000"; },
       invalid},
      {"device id hyphen moved", [](Json& d, auto&) { d["deviceId"] = "0f8c2a3-45b6d-4e7f-8a9b-0c1d2e3f4a5b"; },
       invalid},
      {"issued 60 s ahead", [](Json& d, auto&) { d["issuedAt"] = fixed_now + 60; }, ""},
      {"issued 61 s ahead", [](Json& d, auto&) { d["issuedAt"] = fixed_now + 61; }, invalid},
      {"lifetime 3600 s", [](Json& d, auto&) { d["expiresAt"] = fixed_now + 3600; }, ""},
      {"lifetime 3601 s", [](Json& d, auto&) { d["expiresAt"] = fixed_now + 3601; }, invalid},
      {"expires now", [](Json& d, auto&) { d["expiresAt"] = fixed_now; }, invalid},
      {"required with its time", [](Json& d, auto&) { d["activation"] = "required", d["requiredAfter"] = 5; }, ""},
      {"required without its time", [](Json& d, auto&) { d["activation"] = "required"; }, invalid},
      {"required, other case", [](Json& d, auto&) { d["activation"] = "Required", d["requiredAfter"] = 5; }, invalid},
      {"next start", [](Json& d, auto&) { d["activation"] = "next-start"; }, ""},
      {"probe address of 8 bytes", [](Json& d, auto&) { d["probeUrl"] = "https://"; }, ""},
      {"probe address of 2048 bytes", [](Json& d, auto&) { d["probeUrl"] = "https://" + std::string(2040, 'a'); }, ""},
      {"probe address of 2049 bytes", [](Json& d, auto&) { d["probeUrl"] = "https://" + std::string(2041, 'a'); },
       invalid},
      {"plain http probe", [](Json& d, auto&) { d["probeUrl"] = "http://probe.invalid/"; }, invalid},
      {"probe with a user", [](Json& d, auto&) { d["probeUrl"] = "https://user@probe.invalid/"; }, invalid},
      {"probe with a fragment", [](Json& d, auto&) { d["probeUrl"] = "https://probe.invalid/#x"; }, invalid},
      {"probe with a line feed", [](Json& d, auto&) { d["probeUrl"] = "https://probe.invalid/\n"; }, invalid},
      {"minimum above target, before the manifest",
       [](Json& d, auto&) {
         // Two things are broken at once: the minimum is 8 for a target of 7, and there is no
         // manifest. The general message shows that the version rule answers before the manifest
         // is looked at.
         d["minimumRuntimeVersion"] = version + 1;
         d["runtimeManifest"] = nullptr;
       },
       invalid},
      {"manifest of another version",
       [](Json& d, const kv::testing::Signer& r) {
         // The manifest is properly signed and still valid for 60 s, but it describes version 7
         // while the deployment asks for 8. Only the comparison between the two can refuse it.
         d["runtimeVersion"] = version + 1;
         d["runtimeManifest"] = r.release_envelope(manifest_text(version, fixed_now + 60));
       },
       "deployment runtime does not match release manifest"},
      {"manifest signed with another key",
       [](Json& d, const kv::testing::Signer&) {
         // Version and expiry are right here, so the foreign key is the only fault. The outer
         // envelope is still signed by the configured signer: a good deployment signature does not
         // vouch for the manifest inside.
         d["runtimeManifest"] =
             kv::testing::Signer::generate().release_envelope(manifest_text(version, fixed_now + 60));
       },
       "invalid runtime release signature"},
      {"expired manifest",
       [](Json& d, const kv::testing::Signer& r) {
         // An expiry equal to the clock already counts as expired, just as it does for the
         // deployment itself in the "expires now" case.
         d["runtimeManifest"] = r.release_envelope(manifest_text(version, fixed_now));
       },
       "runtime release is expired, incompatible or not newer"},
      {"node id without a session", [](Json& d, auto&) { d["nodeId"] = "node-a"; },
       "deployment session metadata is incomplete"},
      {"session while the proxy is not allowed",
       [&](Json& d, const kv::testing::Signer& r) {
         // The session goes in first and the flag is cleared last, so nothing written by the
         // session step can turn it back on.
         session(d, r);
         d["canProxy"] = false;
       },
       "disabled deployment contains a proxy session"},
      {"grant without a dot", session_grant(fixed_now + 3600, "nodots"), "deployment grant missing"},
      {"grant ends one second before the deployment", session_grant(fixed_now + 1799, ""), mismatch},
      {"grant ends with the deployment", session_grant(fixed_now + 1800, ""), ""},
      {"upper-case policy digest",
       [&](Json& d, const kv::testing::Signer& r) {
         // The digest keeps its value and changes only its letters to upper case. A deployment id
         // is accepted in upper case, but this digest is compared as text with a lower-case one,
         // so it no longer matches.
         session(d, r);
         std::string digest = d["policySha256"];
         // std::toupper is undefined for negative arguments other than EOF, hence the step through
         // unsigned char.
         for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["policySha256"] = digest;
       },
       mismatch},
      {"another node id",
       [&](Json& d, const kv::testing::Signer& r) {
         // The signed bootstrap still says node-a, so the outer member and the session disagree.
         session(d, r);
         d["nodeId"] = "node-b";
       },
       mismatch},
      {"another device",
       [&](Json& d, const kv::testing::Signer& r) {
         // This id is well formed and passes the check of its form; it is refused because the
         // session was issued for another device.
         session(d, r);
         d["deviceId"] = "1f8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
       },
       mismatch},
      {"configuration digest missing",
       [&](Json& d, const kv::testing::Signer& r) {
         // With the rest of the session present, a null digest is reported as a mismatch, not as
         // incomplete metadata, the message that a lone node id gets.
         session(d, r);
         d["configurationSha256"] = nullptr;
       },
       mismatch},
      {"session signed with another key",
       [&](Json& d, const kv::testing::Signer& r) {
         // The replacement has the same content as the bootstrap that `session` inserted and
         // differs only in its signing key. The expectation is a bare "~", which asks for some
         // error without fixing its text.
         session(d, r);
         d["bootstrap"] = kv::testing::Signer::generate().envelope(kind_bootstrap, bootstrap_value(fixed_now + 3600));
       },
       "~"},
  };
  for (const VerifyCase& c : cases) {
    // Built anew for each case, so one change cannot leak into the next.
    Json value = kv::testing::deployment_value(release, version, fixed_now);
    c.change(value, release);
    const std::string got = outcome(kv::testing::signer().deployment(value));
    if (c.error.starts_with("~")) {
      // Needed beside the search below: for a bare "~" the searched text is empty, and an empty
      // text is found even in the empty string of an accepted deployment.
      EXPECT_NE(got, "") << c.name;
      EXPECT_NE(got.find(c.error.substr(1)), std::string::npos) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.error) << c.name;
    }
  }
}

// Both envelopes carry a valid deployment record. One has the wrong key, the other the right key
// but the bootstrap kind, so a signature made for one purpose must not serve for another.
TEST_F(VerifyTable, EnvelopeOfAnotherKeyOrKindIsRefusedBeforeTheRecord) {
  const Json value = kv::testing::deployment_value(release, version, fixed_now);
  const Json foreign = kv::testing::Signer::generate().deployment(value);
  const Json bootstrap_kind = kv::testing::signer().envelope(kind_bootstrap, value);
  for (const Json& envelope : {foreign, bootstrap_kind}) {
    // The expected message is taken from the envelope check alone. Equality with it shows that the
    // error is passed on unchanged and that no rule about the record has answered first.
    auto expected = kv::testing::verifier().verify_value(envelope, kind_deployment);
    ASSERT_FALSE(expected);
    EXPECT_EQ(outcome(envelope), expected.error().message);
  }
  // With the path pointing at no file, even a correctly signed deployment must fail: an absent key
  // means refusal, not a skipped check.
  config.signingPublicKeyFile = dir / "missing.pem";
  EXPECT_NE(outcome(kv::testing::signer().deployment(value)), "");
}

TEST(DeviceId, AcceptsOnlyTheHyphenatedForm) {
  EXPECT_TRUE(valid_device_id("0f8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"));
  EXPECT_TRUE(valid_device_id("ABCDEF01-2345-6789-abcd-ef0123456789"));
  // One digit short, 35 characters, and the next line has one too many, 37. The two after that
  // keep the length of 36 and break a separator and a digit in turn.
  EXPECT_FALSE(valid_device_id("0f8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5"));
  EXPECT_FALSE(valid_device_id("0f8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5bb"));
  EXPECT_FALSE(valid_device_id("0f8c2a34_5b6d-4e7f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(valid_device_id("0g8c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(valid_device_id(""));
}

// ---------------------------------------------------------------------------------------------
// Status records.

class StatusRecords : public Deployments {
 protected:
  kv::testing::Signer release = kv::testing::Signer::generate();
  // A null value unsets the variable for the test, so one inherited from the calling environment
  // cannot change the coordinatorVersion of 0 that base() expects.
  ScopedEnv coordinator{"ACCESS_UPDATE_COORDINATOR_VERSION", nullptr};

  // Goes through the JSON reader without any signature, since record() takes the parsed
  // deployment. Repeated calls give the same ids, which lets base() build its own copy and still
  // match what was recorded.
  Deployment deployment(std::string_view activation = "automatic") {
    Json value = kv::testing::deployment_value(release, version, fixed_now);
    value["activation"] = std::string(activation);
    auto read = kv::json::from_value<Deployment>(value);
    EXPECT_TRUE(read) << read.error().message;
    return *read;
  }
  std::string status_path() { return (runtime_update_directory(config) / status_file).string(); }
  // The status without its clock value.
  Json status_now() {
    // The clock value differs from run to run, so it is taken out before whole values are
    // compared; the test of the phases checks its range separately.
    Json value = status(config);
    value.erase("updatedAt");
    return value;
  }
  // What status() should return for this deployment. It is more than the file holds:
  // coordinatorVersion and runtimeVersion are not recorded but added on reading, from the
  // environment and from the running build.
  Json base(std::string_view phase, const Json& error) {
    const Deployment d = deployment();
    return Json{{"activation", "automatic"},      {"coordinatorVersion", 0},
                {"deploymentId", d.deploymentId}, {"error", error},
                {"expiresAt", d.expiresAt},       {"phase", std::string(phase)},
                {"revision", d.revision},         {"runtimeVersion", runtime_update::seed_version()},
                {"targetRuntimeVersion", version}};
  }
};

TEST_F(StatusRecords, EveryPhaseIsWrittenWholeAndReadBack) {
  // The records go to the same file one after another, so each step also shows that nothing of the
  // previous record remains.
  const std::pair<const char*, const char*> phases[] = {
      {"pending", nullptr},
      {"downloading", nullptr},
      {"checking", nullptr},
      {"prepared", nullptr},
      {"deferred", "candidate-download-or-preflight-failed"},
      {"deferred", "compatible-target-session-unavailable"},
      {"deferred", "insufficient-runtime-disk-space"},
      {"applying", nullptr},
      {"validating", nullptr},
      {"ready", nullptr},
      {"current", nullptr},
      {"rolledBack", "configuration-activation-failed"},
      {"rolledBack", "candidate-startup-failed"},
      {"rolledBack", "runtime-activation-refused"},
      {"pending", nullptr},  // a later record without error clears the earlier one
  };
  const Deployment d = deployment();
  for (const auto& [phase, error] : phases) {
    // record() is called without a clock, so its time is bracketed: it must not lie before this
    // reading nor after the one taken once the file has been read.
    const std::uint64_t before = kv::unix_time();
    ASSERT_TRUE(record(config, d, phase, error ? std::optional<std::string_view>(error) : std::nullopt));
    const std::string text = read_file(status_path());
    // Compact, members sorted, nothing else.
    auto parsed = kv::json::parse(text);
    ASSERT_TRUE(parsed);
    const std::uint64_t at = (*parsed)["updatedAt"];
    EXPECT_GE(at, before);
    EXPECT_LE(at, kv::unix_time());
    // The comparison is made on the text, because comparing parsed values would hide spacing and
    // member order. updatedAt is put back from the parsed file as the only part not known
    // beforehand; a missing error must appear as a bare null, not as an absent member.
    EXPECT_EQ(text, R"({"activation":"automatic","deploymentId":")" + d.deploymentId + R"(","error":)" +
                        (error ? "\"" + std::string(error) + "\"" : std::string("null")) + R"(,"expiresAt":)" +
                        std::to_string(d.expiresAt) + R"(,"phase":")" + phase + R"(","revision":")" + d.revision +
                        R"(","targetRuntimeVersion":7,"updatedAt":)" + std::to_string(at) + "}");
    EXPECT_EQ(status_now(), base(phase, error ? Json(error) : Json(nullptr))) << phase;
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(kv::testing::lstat_of(status_path()).st_mode & 0777, 0600u);
  }
}

TEST_F(StatusRecords, MissingOrDamagedFileReadsAsPending) {
  // Without a record only these three members are reported. There is no deploymentId and no error,
  // so a reader must not count on them.
  const Json pending{
      {"coordinatorVersion", 0}, {"phase", "pending"}, {"runtimeVersion", runtime_update::seed_version()}};
  EXPECT_EQ(status(config), pending);
  fs::create_directories(runtime_update_directory(config));
  // The last: a record no writer makes, larger than any envelope its members could come from.
  const std::string oversized =
      R"({"phase":"current","revision":")" + std::string(max_envelope_file_bytes, 'r') + "\"}";
  // The texts fail at different stages: one does not parse, two parse but are not objects. The
  // oversized one is well-formed JSON with the phase "current", so reading it as pending shows
  // that the size limit was applied.
  for (const std::string& text :
       {std::string("{not json"), std::string("[1,2]"), std::string("\"pending\""), oversized}) {
    write_file(status_path(), text);
    const Json got = status(config);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both values whole on failure,
    // including an oversized record. The message is cut to 40 and 200 characters for the same
    // reason.
    EXPECT_TRUE(got == pending) << text.substr(0, 40) << " read as " << kv::json::dump_compact(got).substr(0, 200);
  }
  fs::remove(status_path());
  // A directory in the file's place exists but cannot be read as a file; it must fall back to
  // pending as well and not raise an error.
  fs::create_directory(status_path());
  EXPECT_EQ(status(config), pending);
}

TEST_F(StatusRecords, CoordinatorVersionIsOneOnlyForExactlyOne) {
  // "01" and "1 " would give 1 in a lenient number parser. Expecting 0 for them shows that the
  // text itself is compared.
  const std::pair<const char*, std::uint64_t> cases[] = {{nullptr, 0}, {"", 0},  {"01", 0},
                                                         {"1 ", 0},    {"2", 0}, {"1", 1}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv set("ACCESS_UPDATE_COORDINATOR_VERSION", value);
    const Json got = status(config)["coordinatorVersion"];
    // The type is checked apart from the value, since JSON numbers of different stored types can
    // compare equal.
    EXPECT_TRUE(got.is_number_unsigned());
    EXPECT_EQ(got, expected) << (value ? value : "(unset)");
  }
}

TEST_F(StatusRecords, AppliedDeploymentIsReportedWhenItsSignatureHoldsEvenIfStale) {
  // Long expired and with a manifest nobody checks here: only the signature and the record count.
  Json value = with_session(kv::testing::deployment_value(release, version, 1000), 1000);
  const std::string applied = (fs::path(config.stateDirectory) / applied_deployment_file).string();
  // The file holds the whole signed envelope, not just the record, so status() can check the
  // signature again on each read. No status file is written in this test; the four members come
  // from this file alone.
  write_file(applied, kv::json::dump_compact(kv::testing::signer().deployment(value)));
  Json got = status(config);
  EXPECT_EQ(got["appliedDeploymentId"], value["deploymentId"]);
  EXPECT_EQ(got["configurationSha256"], value["configurationSha256"]);
  EXPECT_EQ(got["policySha256"], value["policySha256"]);
  EXPECT_EQ(got["nodeId"], "node-a");

  // Without a session the three identity members are null, not absent.
  write_file(applied, kv::json::dump_compact(
                          kv::testing::signer().deployment(kv::testing::deployment_value(release, version, 1000))));
  got = status(config);
  EXPECT_EQ(got["appliedDeploymentId"], value["deploymentId"]);
  for (const char* name : {"configurationSha256", "policySha256", "nodeId"}) {
    // Must come before the next check: operator[] on a non-const JSON object inserts a null for a
    // missing name, which would then pass as a null that had been reported.
    ASSERT_TRUE(got.contains(name)) << name;
    EXPECT_TRUE(got[name].is_null()) << name;
  }

  // Another key, an undeclared member, or no JSON: none of the four.
  const Json broken[] = {kv::testing::Signer::generate().deployment(value), kv::testing::signer().deployment([&] {
                           // Works on a copy and signs it with the right key, so the refusal is
                           // due to the undeclared member and `value` stays intact.
                           Json extra = value;
                           extra["comment"] = "x";
                           return extra;
                         }())};
  for (const Json& envelope : broken) {
    write_file(applied, kv::json::dump_compact(envelope));
    got = status(config);
    for (const char* name : {"appliedDeploymentId", "configurationSha256", "policySha256", "nodeId"})
      EXPECT_FALSE(got.contains(name)) << name;
  }
}

struct ProjectionCase {
  std::string name;
  Json deployment;
  bool active;
  bool recovering;
  // The node, and below it the policy digest, that the live engine is using; nullopt means that it
  // has none.
  std::optional<std::string> node;
  std::optional<std::string> policy;
  std::string phase;  // expected afterwards
};

TEST(ProjectConnectionState, SwapsCurrentAndReadyOnlyForTheAppliedDeployment) {
  const std::string id(64, 'a');
  const std::string policy(64, 'b');
  // Applied and recorded id are equal by default, the condition for a projection to happen. A null
  // `digest` means "use the usual policy", so a null digest cannot be requested this way, whereas
  // a null `node` is passed through as null.
  const auto status = [&](std::string phase, Json node = "node-a", Json digest = Json()) {
    return Json{{"appliedDeploymentId", id},
                {"deploymentId", id},
                {"phase", phase},
                {"nodeId", node},
                {"policySha256", digest.is_null() ? Json(policy) : digest}};
  };
  Json other = status("current");
  other["deploymentId"] = std::string(64, 'c');
  Json no_applied = status("current");
  no_applied.erase("appliedDeploymentId");
  // An absent node id must behave like a null one: both match when the engine reports no node.
  Json no_node = status("ready");
  no_node.erase("nodeId");
  // "current" turns into "ready" when the connection is inactive; node and policy play no part in
  // that. The way back needs more: active, not recovering, and both node and policy equal. The
  // "ready" cases fail one of these conditions at a time.
  const std::vector<ProjectionCase> cases = {
      {"another deployment applied", other, false, false, std::nullopt, std::nullopt, "current"},
      {"nothing applied", no_applied, false, false, std::nullopt, std::nullopt, "current"},
      {"current while inactive", status("current"), false, false, std::nullopt, std::nullopt, "ready"},
      {"current while active", status("current"), true, true, "node-x", std::nullopt, "current"},
      {"ready while serving it", status("ready"), true, false, "node-a", policy, "current"},
      {"ready while recovering", status("ready"), true, true, "node-a", policy, "ready"},
      {"ready, another node", status("ready"), true, false, "node-b", policy, "ready"},
      {"ready, another policy", status("ready"), true, false, "node-a", std::string(64, 'c'), "ready"},
      {"ready, inactive", status("ready"), false, false, "node-a", policy, "ready"},
      {"ready, null node and none live", status("ready", nullptr), true, false, std::nullopt, policy, "current"},
      {"ready, missing node and none live", no_node, true, false, std::nullopt, policy, "current"},
      {"ready, null node but one live", status("ready", nullptr), true, false, "node-a", policy, "ready"},
      {"other case", status("Current"), false, false, std::nullopt, std::nullopt, "Current"},
      {"other phase", status("applying"), false, false, std::nullopt, std::nullopt, "applying"},
  };
  for (const ProjectionCase& c : cases) {
    Json runtime_update{{"deployment", c.deployment}, {"phase", "idle"}};
    // Copied before the call and then changed in one place, so the comparison also catches a
    // touched outer phase or other member.
    Json expected = runtime_update;
    expected["deployment"]["phase"] = c.phase;
    project_connection_state(runtime_update, c.active, c.recovering, c.node, c.policy);
    EXPECT_EQ(runtime_update, expected) << c.name;
  }
  // With no deployment to project onto, the value must stay as it is; in particular no empty
  // deployment may be added.
  Json without{{"phase", "idle"}};
  project_connection_state(without, false, false, std::nullopt, std::nullopt);
  EXPECT_EQ(without, (Json{{"phase", "idle"}}));
}

// ---------------------------------------------------------------------------------------------
// Readers of the desired and the completed deployment (the build's release key signs the runtime).

class BuiltInRelease : public Deployments {
 protected:
  void SetUp() override {
    Deployments::SetUp();
    // Without the private half of the build's release key no acceptable manifest can be signed, so
    // these tests are skipped. The macro also returns from SetUp, and the test body does not run.
    if (!release) GTEST_SKIP() << "the build was given a release key";
    fs::create_directories(runtime_update_directory(config));
  }
  // `release` is dereferenced without a check, which holds because SetUp has already skipped the
  // test when it is empty. Different tags give different deployments at the same time stamp.
  Json envelope(std::uint64_t now, std::string_view tag = "a") {
    return kv::testing::signer().deployment(kv::testing::deployment_value(*release, version, now, tag));
  }
  std::string desired_path() { return (runtime_update_directory(config) / desired_file).string(); }

  std::optional<kv::testing::Signer> release = kv::testing::Signer::release_key();
};

TEST_F(BuiltInRelease, DesiredIsNoneWithoutAFileAndFailsWhenExpired) {
  auto none = desired(config);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // A directory at the path counts as no desired deployment, the same answer as for a missing
  // file. It has to be removed again before the file can be written there.
  fs::create_directory(desired_path());
  none = desired(config);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::remove(desired_path());

  // desired() gets no clock here, so the deployment is issued at the real time; its half hour of
  // validity leaves ample room for a slow run.
  const Json good = envelope(kv::unix_time());
  write_file(desired_path(), kv::json::dump_compact(good));
  auto found = desired(config);
  ASSERT_TRUE(found && *found) << (found ? "none" : found.error().message);
  // The pair returns the envelope exactly as stored beside the parsed record, so a caller can pass
  // on the signed form.
  EXPECT_EQ((*found)->second, good);
  EXPECT_EQ((*found)->first.runtimeVersion, version);

  // Issued 1800 s ago with a lifetime of 1800 s, it ends at this very second or earlier and is
  // refused. An expired file is an error, not the same as having none.
  write_file(desired_path(), kv::json::dump_compact(envelope(kv::unix_time() - 1800)));
  auto expired = desired(config);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "invalid signed deployment");

  // Unlike the status file, where damage reads as pending, a damaged desired file is reported as a
  // failure.
  write_file(desired_path(), "{");
  EXPECT_FALSE(desired(config));
}

TEST_F(BuiltInRelease, CompletedNeedsTheAppliedDeploymentSettledAndFarFromExpiry) {
  const std::uint64_t now = kv::unix_time();
  const Json applied = envelope(now);
  auto deployment = verify(config, applied);
  ASSERT_TRUE(deployment) << deployment.error().message;
  // completed() looks at two files: this applied deployment and the status record that the loop
  // below rewrites.
  write_file((fs::path(config.stateDirectory) / applied_deployment_file).string(), kv::json::dump_compact(applied));
  const std::uint64_t expires = deployment->expiresAt;
  struct Case {
    std::string phase;
    std::uint64_t clock;
    bool completed;
  };
  // More than 300 s must remain: 301 s before the end is enough, exactly 300 s is not. Of the
  // phases tried, "current" and "ready" count as settled, while "prepared" and "rolledBack" do
  // not, although their time would suffice.
  const Case cases[] = {{"current", expires - 301, true},
                        {"current", expires - 300, false},
                        {"ready", expires - 301, true},
                        {"prepared", expires - 301, false},
                        {"rolledBack", expires - 301, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(record(config, *deployment, c.phase));
    EXPECT_EQ(completed(config, *deployment, [&] { return c.clock; }), c.completed) << c.phase << " " << c.clock;
  }
  // Another deployment is not completed by this one's status.
  auto other = verify(config, envelope(now, "b"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(completed(config, *other, [&] { return expires - 301; }));
}

}  // namespace
}  // namespace kv::helper::deployments
