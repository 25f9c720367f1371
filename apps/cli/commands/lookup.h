// `lookup`: one edition looked up online with the library's providers, what
// was found listed field by field, the sure values taken into empty fields
// (more with --replace, --any, --field), the change recorded and written into
// the edition's files, and the cover fetched with --cover.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/grammar/cli_error.h"
#include "cli/grammar/commands.h"
#include "cli/grammar/parser.h"
#include "cli/http.h"
#include "cli/output.h"
#include "core/fetch/client.h"
#include "core/fetch/find.h"
#include "core/fetch/provider.h"
#include "core/library/model/model.h"

namespace quelp::cli {

// The address of the stand-in services that QUELP_METADATA_URL names (its
// trailing slashes removed), none when it is unset or empty; an error for
// any address that is not on this machine.
std::expected<std::optional<std::string>, CliError> metadata_base_override(const EnvLookup& env);

// What a look-up online asks with: a transport with the environment's
// proxies and 30 seconds for each request, the answers cache folder when it
// can be made, retries after 2 and 4 seconds, and the library's providers in
// its settings' order (the stand-ins at `test_base` when one is given).
class OnlineLookup {
 public:
  OnlineLookup(const core::LibraryModel& library, const std::optional<std::string>& test_base, const EnvLookup& env);
  OnlineLookup(const OnlineLookup&) = delete;
  OnlineLookup& operator=(const OnlineLookup&) = delete;

  core::FetchClient& client() { return client_; }
  std::span<const core::Provider* const> providers() const { return providers_; }

 private:
  CurlFetchTransport transport_;
  core::FetchClient client_;
  std::vector<std::unique_ptr<const core::Provider>> stand_ins_;
  std::vector<const core::Provider*> providers_;
};

// What a look-up's subject takes from the library: the genre settings (the
// defaults when it has none) and the genres and places its editions carry.
void take_library_into_subject(core::LookupSubject& subject, const core::LibraryModel& library);

// A found value as the table shows it: nothing for null, a text with its
// tabs and line feeds as spaces, any other value as compact JSON; more than
// 60 characters cut to 59 and "…".
std::string found_value_text(const format::JsonValue& after);

std::expected<int, CliError> run_lookup_command(core::LibraryModel& library, OutputMode mode, const LookupArgs& args,
                                                const EnvLookup& env);

}  // namespace quelp::cli
