// The Secret Service item that holds the password key, through libsecret.
// Asked only when the environment names a session bus: without one,
// libsecret would try to start a bus of its own.
#include <cstdlib>

#include "base/bytes.h"
#include "base/format.h"
#include "rooms/internal/sealing.h"

#if defined(TQ_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace rooms::internal {

std::string EnvText(const char* name) {
  // Nothing in the program changes its environment once threads run.
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  // An unset variable and one set to empty text look the same to the caller.
  return value != nullptr ? std::string(value) : std::string();
}

// Tests only that the variable has text; no connection is tried, so a lookup or store can still
// fail afterwards.
bool SecretServiceOffered() { return !EnvText("DBUS_SESSION_BUS_ADDRESS").empty(); }

#if defined(TQ_HAVE_LIBSECRET)

namespace {

// Lookup and store must pass this same attribute pair, since it is what finds the item again;
// changing either text orphans a key already stored.
constexpr const char* kAttribute = "purpose";
constexpr const char* kAttributeValue = "rooms.json password key";
constexpr const char* kItemLabel = "QivVivuro: key of saved room passwords";

// Built on the first call and kept for the life of the process, so the returned pointer stays
// valid. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.qivvivuro.RoomPasswordKey",
      SECRET_SCHEMA_NONE,
      {{kAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &s;
}

// Takes ownership of error and frees it once its message has been formatted. A null error is
// accepted and reads as "failed".
base::Error takeError(GError* error, std::string_view what) {
  base::Error out =
      base::Errorf("rooms: secret service %s: %s", what, error != nullptr ? error->message : "failed");
  if (error != nullptr) g_error_free(error);
  return out;
}

}  // namespace

base::Result<std::optional<std::string>> SecretServiceLookup() {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(schema(), nullptr, &error, kAttribute, kAttributeValue, nullptr);
  // A null secret comes back both for a failure and for a missing item, so the error has to be
  // tested first. Only a clean miss becomes an empty optional.
  if (error != nullptr) return takeError(error, "lookup");
  if (secret == nullptr) return std::optional<std::string>();
  std::optional<std::string> out(secret);
  secret_password_free(secret);
  return out;
}

base::Error SecretServiceStore(std::string_view secret) {
  GError* error = nullptr;
  // A string_view need not end in NUL, but libsecret takes a C string, hence the copy. It is wiped
  // before the result is examined, so the failure path clears it too.
  std::string value(secret);
  const gboolean ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, kItemLabel, value.c_str(), nullptr,
                                 &error, kAttribute, kAttributeValue, nullptr);
  base::Wipe(value.data(), value.size());
  if (!ok || error != nullptr) return takeError(error, "store");
  return {};
}

#else

namespace {
constexpr std::string_view kNoLibsecret = "rooms: built without Secret Service support";
}

// Reports an error rather than an empty optional, so that a build without support is not mistaken
// for a keyring that holds no key.
base::Result<std::optional<std::string>> SecretServiceLookup() { return base::Errorf("%s", kNoLibsecret); }
base::Error SecretServiceStore(std::string_view) { return base::Errorf("%s", kNoLibsecret); }

#endif

}  // namespace rooms::internal
