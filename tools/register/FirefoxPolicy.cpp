/*
 * Adds or removes one entry for the packaged add-on under policies.ExtensionSettings in a Firefox
 * policies file below a given root. Both public functions read the file through ReadPolicies and
 * look up the add-on's key. They then compare any existing value with a freshly built OurEntry
 * using cJSON_Compare, and only an exact match counts as ours. Changes are written back whole
 * through WriteManifest, or the file goes through RemoveManifest. A file that does not parse is
 * never written.
 */
#include "tools/register/FirefoxPolicy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tools/register/Registration.h"

namespace tessora::registration {

namespace {

// A policies file is a few kilobytes; far larger is not one.
constexpr std::streamsize kMaxPolicyBytes = std::streamsize{1024} * 1024;

std::string InstallUrl() { return std::string("file://") + kPackagedXpi; }

// The entry we write: installed for every profile, and the person may switch it off.
JsonPtr OurEntry() {
    JsonPtr entry(cJSON_CreateObject());
    if (entry == nullptr ||
        cJSON_AddStringToObject(entry.get(), "installation_mode", "normal_installed") == nullptr ||
        cJSON_AddStringToObject(entry.get(), "install_url", InstallUrl().c_str()) == nullptr) {
        return nullptr;
    }
    return entry;
}

// The comparison is case-sensitive and covers the whole object. An entry with an extra member, or
// with another install_url, counts as the administrator's and is kept.
bool IsOurEntry(const cJSON* entry) {
    const JsonPtr ours = OurEntry();
    return ours != nullptr && cJSON_Compare(entry, ours.get(), true);
}

enum class Read { kAbsent, kParsed, kFailed };

// The file's JSON object; a missing file reads as absent.
Read ReadPolicies(const std::string& path, JsonPtr* document, std::string* message) {
    struct stat info;
    // Only ENOENT counts as absent. Any other stat failure goes on to ReadJsonObject, which
    // reports kFailed if it cannot read a JSON object within kMaxPolicyBytes.
    if (stat(path.c_str(), &info) != 0 && errno == ENOENT) return Read::kAbsent;
    *document = ReadJsonObject(path, kMaxPolicyBytes);
    if (*document == nullptr) {
        *message = path + " is not a JSON object we can read; left as it is";
        return Read::kFailed;
    }
    return Read::kParsed;
}

// The object member `name` of `parent`, made when missing; null when it is something else.
cJSON* ObjectMember(cJSON* parent, const char* name) {
    // cJSON returns null when the parent is null, which lets the lookups in RemoveFirefoxPolicy
    // run as a chain with no checks in between. A member that exists but is not an object gives
    // null rather than being replaced.
    cJSON* member = cJSON_GetObjectItemCaseSensitive(parent, name);
    if (member == nullptr) return cJSON_AddObjectToObject(parent, name);
    return cJSON_IsObject(member) ? member : nullptr;
}

bool Write(const std::string& path, const cJSON* document, std::string* message) {
    char* printed = cJSON_Print(document);
    if (printed == nullptr) {
        *message = "out of memory";
        return false;
    }
    // cJSON_Print gives formatted output without a final newline, so one is added before
    // WriteManifest writes the text.
    const std::string text = std::string(printed) + "\n";
    cJSON_free(printed);
    return WriteManifest(path, text, message);
}

}  // namespace

PolicyChange AddFirefoxPolicy(const std::string& root, std::string* message) {
    const std::string path = root + kFirefoxPolicyFile;
    JsonPtr document;
    const Read read = ReadPolicies(path, &document, message);
    if (read == Read::kFailed) return PolicyChange::kFailed;
    // A missing file starts from an empty object, so the result is
    // {"policies":{"ExtensionSettings":{<add-on>:{...}}}}.
    if (read == Read::kAbsent) document.reset(cJSON_CreateObject());
    cJSON* policies = document ? ObjectMember(document.get(), "policies") : nullptr;
    cJSON* settings = policies ? ObjectMember(policies, "ExtensionSettings") : nullptr;
    if (settings == nullptr) {
        *message =
            path + ": \"policies\" or its \"ExtensionSettings\" is not an object; left as it is";
        return PolicyChange::kFailed;
    }
    const cJSON* existing = cJSON_GetObjectItemCaseSensitive(settings, kFirefoxExtension);
    if (existing != nullptr) {
        if (IsOurEntry(existing)) return PolicyChange::kUnchanged;
        *message = path + " has its own entry for " + kFirefoxExtension + "; kept";
        return PolicyChange::kKeptOthers;
    }
    JsonPtr entry = OurEntry();
    if (entry == nullptr || !cJSON_AddItemToObject(settings, kFirefoxExtension, entry.get())) {
        *message = "out of memory";
        return PolicyChange::kFailed;
    }
    // cJSON frees the entry only after a successful add, which is why release comes after the
    // check; on failure the JsonPtr still frees it.
    static_cast<void>(entry.release());  // owned by `settings` now
    return Write(path, document.get(), message) ? PolicyChange::kWritten : PolicyChange::kFailed;
}

PolicyChange RemoveFirefoxPolicy(const std::string& root, std::string* message) {
    const std::string path = root + kFirefoxPolicyFile;
    JsonPtr document;
    const Read read = ReadPolicies(path, &document, message);
    if (read == Read::kAbsent) return PolicyChange::kUnchanged;
    if (read == Read::kFailed) return PolicyChange::kFailed;
    cJSON* policies = cJSON_GetObjectItemCaseSensitive(document.get(), "policies");
    cJSON* settings = cJSON_GetObjectItemCaseSensitive(policies, "ExtensionSettings");
    const cJSON* existing = cJSON_GetObjectItemCaseSensitive(settings, kFirefoxExtension);
    if (existing == nullptr) return PolicyChange::kUnchanged;
    if (!IsOurEntry(existing)) {
        *message = path + " has its own entry for " + kFirefoxExtension + "; kept";
        return PolicyChange::kKeptOthers;
    }
    cJSON_DeleteItemFromObjectCaseSensitive(settings, kFirefoxExtension);
    // cJSON_GetArraySize counts an object's members too, so containers left empty are pruned from
    // the inside out. For example, with a "DisableTelemetry" policy beside ours, only
    // ExtensionSettings goes and the file is rewritten; with nothing else, the document ends up {}
    // and the file is removed.
    if (cJSON_GetArraySize(settings) == 0)
        cJSON_DeleteItemFromObjectCaseSensitive(policies, "ExtensionSettings");
    if (cJSON_GetArraySize(policies) == 0)
        cJSON_DeleteItemFromObjectCaseSensitive(document.get(), "policies");
    if (cJSON_GetArraySize(document.get()) != 0)
        return Write(path, document.get(), message) ? PolicyChange::kWritten
                                                    : PolicyChange::kFailed;
    // Nothing but our entry was there: the file and its folders go (rmdir keeps a folder that
    // holds anything else).
    if (!RemoveManifest(path, message)) return PolicyChange::kFailed;
    // The inner folder comes first so the outer one can be empty by the time it is tried; rmdir
    // errors are ignored on purpose.
    for (const char* folder : {"/etc/firefox/policies", "/etc/firefox"})
        static_cast<void>(rmdir((root + folder).c_str()));
    return PolicyChange::kWritten;
}

}  // namespace tessora::registration
