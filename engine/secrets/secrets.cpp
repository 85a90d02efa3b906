// Setting and finding secrets by scope, in the keychain or the secrets file.
#include "secrets/secrets.hpp"

#include <mutex>

#include "base/codec.hpp"
#include "base/utf8.hpp"
#include "secrets/detail.hpp"

namespace tarnwell::secrets {

namespace {

// Stores, removes and finds a variable's value under an account built from scope and name. When
// secrets_file() names a file, it takes the keyring's place throughout; otherwise the tools given
// decide between the Secret Service and `security`. Keyring values are written as base64 behind a
// marker, which lookup undoes for items found by scope but not for those a reference names.
constexpr std::string_view kRefPrefix = "keychain:";

// Serialises the read-modify-write of the secrets file within the process.
std::mutex& file_mutex() {
    static std::mutex mu;
    return mu;
}

bool scope_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// A valid name holds no slash, so the last one parts scope from name: "app/ci" and "KEY" give
// "app/ci/KEY".
std::string account_of(std::string_view scope, std::string_view name) {
    return std::string(scope) + "/" + std::string(name);
}

// What the keychain holds for one of our items: "b64:" and strict base64 of UTF-8 text is decoded; anything
// else is taken as it was read.
std::string decode_item(std::string text) {
    if (!text.starts_with("b64:")) return text;
    auto decoded = codec::base64_decode(std::string_view(text).substr(4));
    // A text that merely happens to begin with the marker is returned whole, prefix included,
    // while "b64:aGk=" becomes "hi".
    if (!decoded || !utf8::valid(*decoded)) return text;
    return std::move(*decoded);
}

// A null value removes the entry. The lock spans read, edit and write, so two threads cannot start
// from the same old map and lose one of the changes; a failed read returns before anything is
// written.
Status change_file(const std::filesystem::path& path, const std::string& account, const std::string* value) {
    std::lock_guard lock(file_mutex());
    auto entries = detail::read_file_strict(path);
    if (!entries) return fail(std::move(entries.error()));
    if (value)
        (*entries)[account] = *value;
    else
        entries->erase(account);
    return write_file(path, *entries);
}

}  // namespace

// "FOO_1" passes; "1FOO" and "FOO-1" do not. Plain byte ranges keep the locale out of it.
bool valid_name(std::string_view name) {
    if (name.empty()) return false;
    auto c0 = static_cast<unsigned char>(name[0]);
    if (!((c0 >= 'A' && c0 <= 'Z') || (c0 >= 'a' && c0 <= 'z') || c0 == '_')) return false;
    for (unsigned char c : name.substr(1))
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

bool valid_scope(std::string_view scope) {
    if (scope.empty()) return false;
    int slashes = 0;
    for (unsigned char c : scope) {
        if (c == '/') {
            // "app/ci" has one slash and passes; "a/b/c" is refused at its second.
            if (++slashes > 1) return false;
        } else if (!scope_char(c)) {
            return false;
        }
    }
    return true;
}

Status set(const Tools& tools, const std::string& scope, const std::string& name, const std::string& value) {
    if (!valid_name(name)) return fail("'" + name + "' is not a variable name");
    if (!valid_scope(scope)) return fail("'" + scope + "' is not a scope (shared, <project> or <project>/<pipeline>)");
    // lookup passes over empty stored values, so storing one would be the same as having none; the
    // entry is removed instead.
    if (value.empty()) return unset(tools, scope, name);
    auto account = account_of(scope, name);
    if (auto file = secrets_file()) return change_file(*file, account, &value);

    // The quoted forms serve only the script for `security`; secret-tool gets the plain texts as
    // separate arguments.
    auto service = quote(kService);
    if (!service) return fail(std::move(service.error()));
    auto quoted_account = quote(account);
    if (!quoted_account) return fail(std::move(quoted_account.error()));
    auto label = quote("Tarnwell: " + account);
    if (!label) return fail(std::move(label.error()));
    if (detail::secret_service(tools))
        return detail::secret_tool_store(tools, kService, account, "Tarnwell: " + account,
                                         "b64:" + codec::base64_encode(value));
    // The value reaches the tool only on its standard input, and only as hex of its base64 form.
    auto hex = codec::hex_encode("b64:" + codec::base64_encode(value));
    // -U updates an item that is already there, where a plain add would fail on the duplicate. The
    // line feed ends the command.
    return keychain_script(tools, "add-generic-password -U -s " + *service + " -a " + *quoted_account + " -l " +
                                      *label + " -X " + hex + "\n");
}

Status unset(const Tools& tools, const std::string& scope, const std::string& name) {
    auto account = account_of(scope, name);
    // Erasing an account that is not in the map changes nothing, but the file is still written
    // again.
    if (auto file = secrets_file()) return change_file(*file, account, nullptr);
    // Removing what is not there is success; the delete command itself would report the missing
    // item as an error.
    if (!keychain_read(tools, kService, account)) return {};
    auto service = quote(kService);
    if (!service) return fail(std::move(service.error()));
    auto quoted_account = quote(account);
    if (!quoted_account) return fail(std::move(quoted_account.error()));
    if (detail::secret_service(tools)) return detail::secret_tool_clear(tools, kService, account);
    return keychain_script(tools, "delete-generic-password -s " + *service + " -a " + *quoted_account + "\n");
}

std::optional<Found> lookup(const Tools& tools, const std::string& name, const std::string& project,
                            const std::string& pipeline, const std::map<std::string, std::string>& values,
                            const std::map<std::string, std::string>& refs) {
    // Only presence counts here, so even an empty value from the project file wins over stored
    // secrets.
    if (auto it = values.find(name); it != values.end()) return Found{it->second, "project file"};

    auto file = secrets_file();
    // Narrowest scope first: for project "app" and pipeline "ci", KEY is sought as "app/ci/KEY",
    // "app/KEY" and then "shared/KEY".
    for (const auto& scope : {project + "/" + pipeline, project, std::string("shared")}) {
        auto account = account_of(scope, name);
        std::string value;
        if (file) {
            auto entries = read_file(*file);
            if (auto it = entries.find(account); it != entries.end()) value = it->second;
        } else if (auto item = keychain_read(tools, kService, account)) {
            value = decode_item(std::move(*item));
        }
        // An empty value does not end the search; the next scope is tried.
        if (!value.empty()) return Found{std::move(value), scope};
    }

    auto ref = refs.find(name);
    if (ref == refs.end() || !ref->second.starts_with(kRefPrefix)) return std::nullopt;
    auto rest = std::string_view(ref->second).substr(kRefPrefix.size());
    // The first slash splits, so the account may hold more of them: "keychain:svc/a/b" gives
    // service "svc" and account "a/b".
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto service = rest.substr(0, slash);
    auto account = rest.substr(slash + 1);
    std::string value;
    if (file) {
        auto entries = read_file(*file);
        // In the file the two parts are joined again, so the key is the reference without its
        // prefix, here "svc/a/b".
        if (auto it = entries.find(account_of(service, account)); it != entries.end()) value = it->second;
    } else if (auto item = keychain_read(tools, service, account)) {
        // Taken as read, without decode_item: the reference may name another service's item, whose
        // text may itself begin with "b64:".
        value = std::move(*item);
    }
    if (value.empty()) return std::nullopt;
    return Found{std::move(value), ref->second};
}

}  // namespace tarnwell::secrets
