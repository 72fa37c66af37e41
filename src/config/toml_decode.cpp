// The TOML form of the configuration: maps the document's tables and keys
// onto the record, rejects values of the wrong type, and lists every key
// that matches no field so that a misspelt key never goes unnoticed.
// toml++ is used without exceptions; its parse errors become error values.
#define TOML_EXCEPTIONS 0
// Both macros have to be defined before the include to have an effect. With exceptions off,
// toml::parse returns a result holding either a table or an error, which Parse tests before use.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"
#include "config/config.h"

namespace config {

namespace {

using TextRef = std::string* (*)(Config&);
using IntRef = std::int64_t* (*)(Config&);
using FloatRef = double* (*)(Config&);
using PortsRef = std::vector<std::uint16_t>* (*)(Config&);

// One row per configuration key. The accessor returns the address of the record's field, and its
// type in the variant decides which TOML type DecodeField accepts. A key without a row is reported
// as unknown, so a new setting needs one here.
struct Field {
  std::string_view table;
  std::string_view key;
  std::variant<TextRef, IntRef, FloatRef, PortsRef> ref;
};

// clang-format off
const Field kFields[] = {
    {"bootstrap", "address", +[](Config& c) { return &c.Bootstrap.Address; }},
    {"relay", "address", +[](Config& c) { return &c.Relay.Address; }},
    {"crypto", "psk", +[](Config& c) { return &c.Crypto.PSK; }},
    {"tap", "name", +[](Config& c) { return &c.TAP.Name; }},
    {"tap", "cidr", +[](Config& c) { return &c.TAP.CIDR; }},
    {"tap", "mtu", +[](Config& c) { return &c.TAP.MTU; }},
    {"tap", "ports", +[](Config& c) { return &c.TAP.Ports; }},
    {"nat", "probe_count", +[](Config& c) { return &c.NAT.ProbeCount; }},
    {"nat", "probe_interval_ms", +[](Config& c) { return &c.NAT.ProbeIntervalMS; }},
    {"nat", "punch_timeout_ms", +[](Config& c) { return &c.NAT.PunchTimeoutMS; }},
    {"nat", "bootstrap_timeout_ms", +[](Config& c) { return &c.NAT.BootstrapTimeoutMS; }},
    {"nat", "handshake_timeout_ms", +[](Config& c) { return &c.NAT.HandshakeTimeoutMS; }},
    {"detector", "max_consecutive_errors", +[](Config& c) { return &c.Detector.MaxConsecutiveErrors; }},
    {"detector", "max_loss_ratio", +[](Config& c) { return &c.Detector.MaxLossRatio; }},
    {"detector", "max_rtt_ms", +[](Config& c) { return &c.Detector.MaxRTTMS; }},
    {"detector", "min_samples", +[](Config& c) { return &c.Detector.MinSamples; }},
    {"detector", "probe_interval_ms", +[](Config& c) { return &c.Detector.ProbeIntervalMS; }},
    {"detector", "probe_timeout_ms", +[](Config& c) { return &c.Detector.ProbeTimeoutMS; }},
    {"detector", "failover_after", +[](Config& c) { return &c.Detector.FailoverAfter; }},
    {"identity", "room", +[](Config& c) { return &c.Identity.Room; }},
    {"identity", "local_id", +[](Config& c) { return &c.Identity.LocalID; }},
    {"identity", "peer_id", +[](Config& c) { return &c.Identity.PeerID; }},
    {"identity", "role", +[](Config& c) { return &c.Identity.Role; }},
    {"identity", "static_private", +[](Config& c) { return &c.Identity.StaticPrivate; }},
    {"identity", "peer_static_public", +[](Config& c) { return &c.Identity.PeerStaticPublic; }},
};
// clang-format on

std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

base::Error Located(std::string text, const toml::source_position& at) {
  if (!at) return base::Error::New(std::move(text));
  return base::Errorf("line %d, column %d: %s", at.line, at.column, text);
}

base::Error TypeError(std::string_view path, std::string_view want, const toml::node& got) {
  return Located(base::Format("%s: expected %s, found %s", path, want, TypeName(got.type())),
                 got.source().begin);
}

// A key as it would be written in a dotted path.
std::string KeyText(std::string_view key) {
  // TOML allows these characters in an unquoted key. Anything else is quoted, the empty key too,
  // so a key that itself contains a dot cannot be mistaken for two steps of the path.
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return bare ? std::string(key) : base::Quote(key);
}

// The alternative held in field.ref selects the branch, and the record is written only after the
// node's type has matched. A key with a wrong type thus ends in an error and leaves its field as
// it was.
base::Error DecodeField(const Field& field, const toml::node& node, Config& cfg, bool* ports_given) {
  const std::string path = base::Format("%s.%s", field.table, field.key);
  if (auto* text_ref = std::get_if<TextRef>(&field.ref)) {
    const auto* v = node.as_string();
    if (v == nullptr) return TypeError(path, "a string", node);
    *(*text_ref)(cfg) = v->get();
  } else if (auto* int_ref = std::get_if<IntRef>(&field.ref)) {
    // Strict in this direction: 1400.0 is a float in TOML and is refused for an integer field.
    const auto* v = node.as_integer();
    if (v == nullptr) return TypeError(path, "an integer", node);
    *(*int_ref)(cfg) = v->get();
  } else if (auto* float_ref = std::get_if<FloatRef>(&field.ref)) {
    // Whole numbers are accepted for a float: "max_loss_ratio = 1" is 1.0.
    if (const auto* i = node.as_integer()) {
      *(*float_ref)(cfg) = static_cast<double>(i->get());
    } else if (const auto* f = node.as_floating_point()) {
      *(*float_ref)(cfg) = f->get();
    } else {
      return TypeError(path, "a float", node);
    }
  } else if (auto* ports_ref = std::get_if<PortsRef>(&field.ref)) {
    const auto* list = node.as_array();
    if (list == nullptr) return TypeError(path, "an array of UDP ports", node);
    // Collected apart and moved into the record once every item has passed, so a bad item does not
    // leave half a list behind.
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const toml::node& item = *list->get(i);
      // Names the item by its zero-based index, so the second port appears as tap.ports[1].
      const std::string item_path = base::Format("%s[%d]", path, i);
      const auto* v = item.as_integer();
      if (v == nullptr) return TypeError(item_path, "an integer", item);
      // Compared as a 64-bit value, because the cast below would turn 65536 into 0. Zero itself
      // gets through this check.
      if (v->get() < 0 || v->get() > std::numeric_limits<std::uint16_t>::max()) {
        return Located(
            base::Format("%s: %d is out of range for a UDP port (0 to 65535)", item_path, v->get()),
            item.source().begin);
      }
      ports.push_back(static_cast<std::uint16_t>(v->get()));
    }
    *(*ports_ref)(cfg) = std::move(ports);
    *ports_given = true;
  }
  return {};
}

// Walks the rows of kFields, not the document, and stops at the first error. With several wrong
// values the one reported is therefore the first in row order. Absent tables and keys are passed
// over and leave the record untouched.
base::Error Decode(const toml::table& root, Config& cfg, bool* ports_given) {
  for (const Field& field : kFields) {
    const toml::node* table_node = root.get(field.table);
    if (table_node == nullptr) continue;
    const toml::table* table = table_node->as_table();
    if (table == nullptr) return TypeError(field.table, "a table", *table_node);
    const toml::node* node = table->get(field.key);
    if (node == nullptr) continue;
    TRY(DecodeField(field, *node, cfg, ports_given));
  }
  return {};
}

// The position is kept for sorting: toml++ iterates a table in key order, not in the order of the
// text.
struct Unknown {
  std::string path;
  toml::source_position at;
};

// A key that matches no field, and everything below it.
void CollectSubtree(const toml::node& node, const std::string& path, const toml::source_position& at,
                    std::vector<Unknown>* out) {
  // The parent is recorded before its children, so an unknown table foo with a key bar yields both
  // "foo" and "foo.bar".
  out->push_back({path, at});
  if (const toml::table* table = node.as_table()) {
    for (auto&& [key, child] : *table) {
      CollectSubtree(child, path + "." + KeyText(key.str()), key.source().begin, out);
    }
  } else if (const toml::array* list = node.as_array()) {
    // Tables inside an array share the array's path; duplicates are
    // dropped later.
    for (const toml::node& item : *list) {
      // Items that are not tables have no keys to report and are covered by the array's own path.
      // Two [[x]] elements that each hold a key a yield "x.a" twice.
      if (const toml::table* element = item.as_table()) {
        for (auto&& [key, child] : *element) {
          CollectSubtree(child, path + "." + KeyText(key.str()), key.source().begin, out);
        }
      }
    }
  }
}

// Matches the exact spelling, case included, so a table [Tap] is unknown and is listed with
// everything in it.
bool KnownTable(std::string_view name) {
  return std::any_of(std::begin(kFields), std::end(kFields), [&](const Field& f) { return f.table == name; });
}

bool KnownField(std::string_view table, std::string_view key) {
  return std::any_of(std::begin(kFields), std::end(kFields),
                     [&](const Field& f) { return f.table == table && f.key == key; });
}

// The unknown keys as dotted paths, in the order they appear in the document.
std::vector<std::string> UnknownFields(const toml::table& root) {
  std::vector<Unknown> found;
  for (auto&& [key, node] : root) {
    if (!KnownTable(key.str())) {
      CollectSubtree(node, KeyText(key.str()), key.source().begin, &found);
      continue;
    }
    const toml::table* table = node.as_table();
    if (table == nullptr) continue;  // a type error, reported by Decode
    for (auto&& [child_key, child] : *table) {
      if (KnownField(key.str(), child_key.str())) continue;
      // The table is known but this key is not, for example "tap.mtuu". Its neighbours in the same
      // table are still checked.
      CollectSubtree(child, KeyText(key.str()) + "." + KeyText(child_key.str()), child_key.source().begin,
                     &found);
    }
  }
  // Restores document order. Being stable, the sort keeps a parent ahead of its children where
  // positions are equal.
  std::stable_sort(found.begin(), found.end(), [](const Unknown& a, const Unknown& b) {
    return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
  });
  std::vector<std::string> paths;
  for (const Unknown& u : found) {
    // Keeps the first occurrence of each path and with it the sorted order, which sorting by path
    // to drop duplicates would lose.
    if (std::find(paths.begin(), paths.end(), u.path) == paths.end()) paths.push_back(u.path);
  }
  return paths;
}

}  // namespace

base::Result<Config> Parse(std::string_view contents) {
  toml::parse_result parsed = toml::parse(contents);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return base::Errorf(kMsgDecode, Located(std::string(err.description()), err.source().begin));
  }
  Config cfg;
  // Becomes true for any well-formed list, even ports = [], so applyDefaults can tell an empty
  // list from a missing key.
  bool ports_given = false;
  // Has to run before UnknownFields, which skips a known table name holding something other than a
  // table and relies on this call to have reported it.
  if (base::Error err = Decode(parsed.table(), cfg, &ports_given)) return base::Errorf(kMsgDecode, err);
  const std::vector<std::string> unknown = UnknownFields(parsed.table());
  if (!unknown.empty()) return base::Errorf(kMsgUnknownFields, "[" + base::Join(unknown, " ") + "]");
  // Defaults are filled in after decoding and before validation, so that Validate judges the
  // complete record and a file may leave out keys that have a default.
  cfg.applyDefaults(ports_given);
  TRY(cfg.Validate());
  return cfg;
}

base::Result<Config> Load(const std::filesystem::path& path) {
  auto contents = base::ReadFile(path);
  // The path appears in the read error alone. Parse is handed just the contents, so its messages
  // carry a line and column or a key but no file name.
  if (!contents) return base::Errorf(kMsgRead, base::PathText(path), contents.error());
  return Parse(*contents);
}

}  // namespace config
