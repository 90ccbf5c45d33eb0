/*
 * Wraps a dynamically loaded SKF library behind SkfLibrary. Load opens it and resolves each entry
 * point of SKF_ENTRY_POINT_LIST into api_, leaving the missing ones null, so each wrapper answers
 * kSkfMissingEntryPoint instead of calling through null. The wrappers that fetch variable-length
 * data (name lists, certificates, public keys, digests) share one pattern: ask for the size with a
 * null buffer, bound-check it, allocate a zeroed buffer with kHeadroom extra bytes, call again,
 * and refuse a filled length above the first answer. Handles come back as Handle owners that carry
 * the library's own close function, so they must be released before the SkfLibrary that loaded
 * them.
 */
#include "platform/crypt/SkfLibrary.h"

#include <cstdio>
#include <cstring>

#include "base/LastError.h"
#include "base/Secret.h"
#include "common/Trace.h"

namespace {

// Bounds on what a library may report; anything larger is taken as a broken answer rather than
// an allocation request.
constexpr ULONG kMaxNameListSize = 1u << 20;
constexpr ULONG kMaxCertificateSize = 1u << 20;
// DigestFinal refuses a reported digest size of zero or above this before it allocates anything.
constexpr ULONG kMaxDigestSize = 64;
// A library that reports a list or certificate size may still write a little more (an 8-byte
// ULONG, a final NUL it did not count); the buffers get this much zeroed room behind the size.
constexpr size_t kHeadroom = 16;
// Preloaded into the retry counter before SKF_VerifyPIN. A library that never writes the counter
// leaves this value, which is above kMaxRetryCount, so VerifyUserPin reports -1.
constexpr ULONG kNoRetryCount = 0xFFFFFFFF;
// Largest count taken as a real number of attempts left; anything above it, kNoRetryCount
// included, counts as not reported.
constexpr ULONG kMaxRetryCount = 255;

// "A\0B\0\0" into {"A", "B"}; empty names are skipped, nothing past `size` is read.
std::vector<std::string> SplitNameList(const char* list, size_t size) {
    std::vector<std::string> names;
    size_t start = 0;
    // Example: "A\0B\0\0" with size 5. The NUL at 1 gives "A" and start 2. The NUL at 3 gives "B"
    // and start 4. The NUL at 4 gives length 0, which is skipped, and start becomes 5, ending the
    // loop.
    while (start < size) {
        const void* end = std::memchr(list + start, 0, size - start);
        const size_t length =
            end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - (list + start))
                           : size - start;
        if (length > 0) names.emplace_back(list + start, length);
        // When the last name has no NUL, start lands at size + 1, and the loop condition ends the
        // walk without reading further.
        start += length + 1;
    }
    return names;
}

// The two-call form shared by SKF_EnumDev, SKF_EnumApplication and SKF_EnumContainer: the size of
// the list, then the list into a zeroed buffer of that size.
template <typename First>
ULONG ReadNameList(ULONG (*function)(First, LPSTR, ULONG*), First first,
                   std::vector<std::string>* names) {
    // Cleared first so every failure path leaves the caller an empty list rather than stale names.
    names->clear();
    if (function == nullptr) return kSkfMissingEntryPoint;
    UlongOut size;
    // First call of the two-call form: a null buffer asks only for the size.
    ULONG status = function(first, nullptr, &size.value);
    if (status != SAR_OK) return status;
    // Checked before allocating, so a nonsense size never becomes an allocation of up to 4 GiB.
    if (size.value > kMaxNameListSize) return kSkfMalformedOutput;
    // A zero size means there are no names, so the second call is not made.
    if (size.value == 0) return SAR_OK;
    std::vector<char> buffer(size.value + kHeadroom, 0);
    UlongOut filled;
    // The second call gets the buffer's usable size as its in/out length and writes back how much
    // it filled.
    filled.value = size.value;
    status = function(first, buffer.data(), &filled.value);
    if (status != SAR_OK) return status;
    // A library that reports filling more than it first asked for has written past the agreed
    // size, so its list is refused rather than read.
    if (filled.value > size.value) return kSkfMalformedOutput;
    *names = SplitNameList(buffer.data(), filled.value);
    return SAR_OK;
}

// Reads a fixed-size text field up to its first zero byte, or the whole field when it has none, so
// a field filled to its last byte is never read past.
std::string FieldText(const uint8_t* field, size_t size) {
    const void* end = std::memchr(field, 0, size);
    return std::string(
        reinterpret_cast<const char*>(field),
        end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - field) : size);
}

// A null close is allowed here; HandleCloser then drops the handle without calling the library.
SkfLibrary::Handle Owned(HANDLE handle, ULONG (*close)(HANDLE)) {
    return SkfLibrary::Handle(handle, SkfLibrary::HandleCloser{close});
}

// SKF_OpenApplication and SKF_OpenContainer: a named child of an open handle, owned with the
// function that closes it.
ULONG OpenByName(ULONG (*open)(HANDLE, LPSTR, HANDLE*), ULONG (*close)(HANDLE), HANDLE parent,
                 const std::string& name, SkfLibrary::Handle* handle) {
    // Reset first, closing any handle it held, so a failed open leaves the handle empty.
    handle->reset();
    // close is checked too, because a handle opened without its close function could never be
    // released through the library.
    if (open == nullptr || close == nullptr) return kSkfMissingEntryPoint;
    // Copied because the library takes a non-const LPSTR, so the caller's const string is not
    // passed where the library could write.
    std::string text = name;
    HANDLE raw = nullptr;
    const ULONG status = open(parent, text.data(), &raw);
    if (status == SAR_OK) *handle = Owned(raw, close);
    return status;
}

}  // namespace

// Only the two gateway statuses get their own codes; every other value, SAR_OK included, goes
// through RESULT_FROM_SAR.
HRESULT SkfResultCode(ULONG status) {
    switch (status) {
        case kSkfMissingEntryPoint:
            return VELK_E_SKF_FUNCTION_UNAVAILABLE;
        case kSkfMalformedOutput:
            return VELK_E_SKF_DATA_FORMAT;
        default:
            return RESULT_FROM_SAR(status);
    }
}

// Known SAR values print as name and hex, the two gateway statuses as plain text, and any other
// value as "SAR " followed by hex.
std::string SkfStatusText(ULONG status) {
    static const struct {
        ULONG sar;
        const char* name;
    } kNames[] = {
        {SAR_OK, "SAR_OK"},
        {SAR_FAIL, "SAR_FAIL"},
        {SAR_UNKNOWNERR, "SAR_UNKNOWNERR"},
        {SAR_NOTSUPPORTYETERR, "SAR_NOTSUPPORTYETERR"},
        {SAR_INVALIDHANDLEERR, "SAR_INVALIDHANDLEERR"},
        {SAR_INVALIDPARAMERR, "SAR_INVALIDPARAMERR"},
        {SAR_HASHERR, "SAR_HASHERR"},
        {SAR_KEYNOTFOUNTERR, "SAR_KEYNOTFOUNTERR"},
        {SAR_CERTNOTFOUNTERR, "SAR_CERTNOTFOUNTERR"},
        {SAR_BUFFER_TOO_SMALL, "SAR_BUFFER_TOO_SMALL"},
        {SAR_DEVICE_REMOVED, "SAR_DEVICE_REMOVED"},
        {SAR_PIN_INCORRECT, "SAR_PIN_INCORRECT"},
        {SAR_PIN_LOCKED, "SAR_PIN_LOCKED"},
        {SAR_PIN_INVALID, "SAR_PIN_INVALID"},
        {SAR_PIN_LEN_RANGE, "SAR_PIN_LEN_RANGE"},
        {SAR_USER_TYPE_INVALID, "SAR_USER_TYPE_INVALID"},
        {SAR_USER_NOT_LOGGED_IN, "SAR_USER_NOT_LOGGED_IN"},
        {SAR_APPLICATION_NOT_EXISTS, "SAR_APPLICATION_NOT_EXISTS"},
        {SAR_FILE_NOT_EXIST, "SAR_FILE_NOT_EXIST"},
    };
    // Tested before the table, so these two statuses are never shown as numbers.
    if (status == kSkfMissingEntryPoint) return "not exported by the library";
    if (status == kSkfMalformedOutput) return "malformed answer of the library";
    char number[16];
    static_cast<void>(std::snprintf(number, sizeof number, "0x%08X", status));  // 10 characters
    for (const auto& entry : kNames) {
        if (entry.sar == status) return std::string(entry.name) + " (" + number + ")";
    }
    return std::string("SAR ") + number;
}

// One case per X-macro entry; the trailing return is reached only for a value outside the
// enumeration.
const char* SkfFunctionName(SkfFunction function) {
    switch (function) {
#define SKF_FUNCTION_NAME_CASE(name, type) \
    case SkfFunction::name:                \
        return #name;
        SKF_ENTRY_POINT_LIST(SKF_FUNCTION_NAME_CASE)
#undef SKF_FUNCTION_NAME_CASE
    }
    return "";
}

// The SkfLibrary is created before the load so the shared-library handle and api_ live in one
// object; on a failed load that object is destroyed and null returned.
std::unique_ptr<SkfLibrary> SkfLibrary::Load(const std::string& path, HRESULT* error) {
    std::unique_ptr<SkfLibrary> library(new SkfLibrary());
    library->library_.reset(LoadSharedLibrary(path.c_str()));
    if (!library->library_) {
        // GetLastError is read right after the failed load, before any other call can replace the
        // loader's error.
        if (error != nullptr) *error = RESULT_FROM_LAST_ERROR(GetLastError());
        return nullptr;
    }
    // Whether an entry point is required is for the call that needs it to say.
#define SKF_RESOLVE_ENTRY_POINT(name, type)                                                      \
    library->api_.name = reinterpret_cast<type>(GetProcAddress(library->library_.get(), #name)); \
    if (library->api_.name == nullptr)                                                           \
        TRACE_INFO("SkfLibrary: %s does not export %s", path.c_str(), #name);
    // Expands to one GetProcAddress per list entry; a missing export is only traced, and its api_
    // member stays null.
    SKF_ENTRY_POINT_LIST(SKF_RESOLVE_ENTRY_POINT)
#undef SKF_RESOLVE_ENTRY_POINT
    if (error != nullptr) *error = S_OK;
    return library;
}

// Answers from the pointers Load resolved; no library call is made.
bool SkfLibrary::Exports(SkfFunction function) const {
    switch (function) {
#define SKF_EXPORTS_CASE(name, type) \
    case SkfFunction::name:          \
        return api_.name != nullptr;
        SKF_ENTRY_POINT_LIST(SKF_EXPORTS_CASE)
#undef SKF_EXPORTS_CASE
    }
    return false;
}

ULONG SkfLibrary::EnumDevices(std::vector<std::string>* names) const {
    // BOOL is spelled out because TRUE on its own would deduce a type that does not match the
    // function pointer's first parameter.
    return ReadNameList<BOOL>(api_.SKF_EnumDev, TRUE, names);
}

// Unlike ReadNameList, this applies no bound or headroom. The caller's buffer and *size pass
// straight through, and *size gets whatever the library wrote back, even on failure.
ULONG SkfLibrary::EnumDeviceList(char* list, ULONG* size) const {
    if (api_.SKF_EnumDev == nullptr) return kSkfMissingEntryPoint;
    UlongOut value;
    value.value = *size;
    const ULONG status = api_.SKF_EnumDev(TRUE, list, &value.value);
    *size = value.value;
    return status;
}

// *state is written even when the call fails, with whatever the library left in the out value.
ULONG SkfLibrary::DeviceState(const std::string& device, ULONG* state) const {
    if (api_.SKF_GetDevState == nullptr) return kSkfMissingEntryPoint;
    std::string name = device;
    UlongOut value;
    const ULONG status = api_.SKF_GetDevState(name.data(), &value.value);
    *state = value.value;
    return status;
}

ULONG SkfLibrary::Connect(const std::string& device, Handle* handle) const {
    handle->reset();
    if (api_.SKF_ConnectDev == nullptr) return kSkfMissingEntryPoint;
    std::string name = device;
    DEVHANDLE raw = nullptr;
    const ULONG status = api_.SKF_ConnectDev(name.data(), &raw);
    // SKF_DisConnectDev may be null; Owned then builds a handle that is dropped without
    // disconnecting.
    if (status == SAR_OK) *handle = Owned(raw, api_.SKF_DisConnectDev);
    return status;
}

// The deleter is read and the handle released before anything else, so the handle is empty on
// every path, including the missing-close one; a null raw handle counts as already closed.
ULONG SkfLibrary::Close(Handle* handle) {
    ULONG (*const close)(HANDLE) = handle->get_deleter().close;
    HANDLE raw = handle->release();
    if (close == nullptr) return kSkfMissingEntryPoint;
    return raw == nullptr ? SAR_OK : close(raw);
}

ULONG SkfLibrary::DeviceInfo(HANDLE device, std::string* label, std::string* serial) const {
    if (api_.SKF_GetDevInfo == nullptr) return kSkfMissingEntryPoint;
    // Room for the larger record of libraries built with an 8-byte ULONG.
    std::vector<uint8_t> buffer(kDevInfoBufferSize, 0);
    // The library writes into the oversized zeroed buffer. Label is then read at its DEVINFO
    // offset and the serial at kDevInfoSerialOffset, both through FieldText so neither read leaves
    // its field.
    const ULONG status = api_.SKF_GetDevInfo(device, reinterpret_cast<DEVINFO*>(buffer.data()));
    if (status != SAR_OK) return status;
    // A null out-pointer skips that field; CryptAcquireContextW asks only for the label.
    if (label != nullptr)
        *label = FieldText(buffer.data() + offsetof(DEVINFO, Label), sizeof(DEVINFO::Label));
    if (serial != nullptr)
        *serial = FieldText(buffer.data() + kDevInfoSerialOffset, kDevInfoSerialSize);
    return SAR_OK;
}

ULONG SkfLibrary::EnumApplications(HANDLE device, std::vector<std::string>* names) const {
    return ReadNameList<DEVHANDLE>(api_.SKF_EnumApplication, device, names);
}

ULONG SkfLibrary::OpenApplication(HANDLE device, const std::string& name, Handle* handle) const {
    return OpenByName(api_.SKF_OpenApplication, api_.SKF_CloseApplication, device, name, handle);
}

ULONG SkfLibrary::EnumContainers(HANDLE application, std::vector<std::string>* names) const {
    return ReadNameList<HAPPLICATION>(api_.SKF_EnumContainer, application, names);
}

ULONG SkfLibrary::OpenContainer(HANDLE application, const std::string& name, Handle* handle) const {
    return OpenByName(api_.SKF_OpenContainer, api_.SKF_CloseContainer, application, name, handle);
}

// *type is written even on failure, with whatever the library left in the out value.
ULONG SkfLibrary::ContainerType(HANDLE container, ULONG* type) const {
    if (api_.SKF_GetContainerType == nullptr) return kSkfMissingEntryPoint;
    UlongOut value;
    const ULONG status = api_.SKF_GetContainerType(container, &value.value);
    *type = value.value;
    return status;
}

// sign maps to the library's TRUE/FALSE flag. The two-call pattern and its bounds match
// ReadNameList, over bytes instead of names.
ULONG SkfLibrary::ExportCertificate(HANDLE container, bool sign, std::vector<uint8_t>* der) const {
    der->clear();
    if (api_.SKF_ExportCertificate == nullptr) return kSkfMissingEntryPoint;
    UlongOut size;
    ULONG status = api_.SKF_ExportCertificate(container, sign ? TRUE : FALSE, nullptr, &size.value);
    if (status != SAR_OK) return status;
    if (size.value > kMaxCertificateSize) return kSkfMalformedOutput;
    // An empty result with SAR_OK is what CryptGetUserKey treats as a key without a certificate.
    if (size.value == 0) return SAR_OK;  // no certificate
    std::vector<uint8_t> buffer(size.value + kHeadroom, 0);
    UlongOut filled;
    filled.value = size.value;
    status =
        api_.SKF_ExportCertificate(container, sign ? TRUE : FALSE, buffer.data(), &filled.value);
    if (status != SAR_OK) return status;
    if (filled.value > size.value) return kSkfMalformedOutput;
    // Only the filled bytes are kept; the headroom is dropped.
    der->assign(buffer.begin(), buffer.begin() + filled.value);
    return SAR_OK;
}

// Here the size must equal sizeof(ECCPUBLICKEYBLOB) exactly, on both calls, because the result is
// copied as a fixed struct.
ULONG SkfLibrary::ExportPublicKey(HANDLE container, bool sign, ECCPUBLICKEYBLOB* key) const {
    // Zeroed first so a failed export leaves no stale key in the caller's blob.
    std::memset(key, 0, sizeof *key);
    if (api_.SKF_ExportPublicKey == nullptr) return kSkfMissingEntryPoint;
    UlongOut size;
    ULONG status = api_.SKF_ExportPublicKey(container, sign ? TRUE : FALSE, nullptr, &size.value);
    if (status != SAR_OK) return status;
    if (size.value != sizeof(ECCPUBLICKEYBLOB)) return kSkfMalformedOutput;
    std::vector<uint8_t> buffer(size.value + kHeadroom, 0);
    UlongOut filled;
    filled.value = size.value;
    status = api_.SKF_ExportPublicKey(container, sign ? TRUE : FALSE, buffer.data(), &filled.value);
    if (status != SAR_OK) return status;
    if (filled.value != sizeof(ECCPUBLICKEYBLOB)) return kSkfMalformedOutput;
    std::memcpy(key, buffer.data(), sizeof *key);
    return SAR_OK;
}

// Key and id are copied because the library takes non-const pointers. The id is passed as bytes
// without a terminator (16 for the default SM2 ID), and an empty id is passed as null with length
// 0.
ULONG SkfLibrary::DigestInit(HANDLE device, const ECCPUBLICKEYBLOB& key, const std::string& id,
                             Handle* hash) const {
    hash->reset();
    if (api_.SKF_DigestInit == nullptr) return kSkfMissingEntryPoint;
    ECCPUBLICKEYBLOB key_copy = key;
    std::vector<BYTE> id_bytes(id.begin(), id.end());
    HANDLE raw = nullptr;
    const ULONG status = api_.SKF_DigestInit(device, SGD_SM3, &key_copy,
                                             id_bytes.empty() ? nullptr : id_bytes.data(),
                                             static_cast<ULONG>(id_bytes.size()), &raw);
    // The digest handle is closed through SKF_CloseHandle when its owner goes.
    if (status == SAR_OK) *hash = Owned(raw, api_.SKF_CloseHandle);
    return status;
}

// size is cast to ULONG with no bound here; CryptHashData passes at most kMaxDigestPiece bytes per
// call.
ULONG SkfLibrary::DigestUpdate(HANDLE hash, const uint8_t* data, size_t size) const {
    if (api_.SKF_DigestUpdate == nullptr) return kSkfMissingEntryPoint;
    return api_.SKF_DigestUpdate(hash, const_cast<BYTE*>(data), static_cast<ULONG>(size));
}

ULONG SkfLibrary::DigestFinal(HANDLE hash, std::vector<uint8_t>* digest) const {
    digest->clear();
    if (api_.SKF_DigestFinal == nullptr) return kSkfMissingEntryPoint;
    UlongOut size;
    ULONG status = api_.SKF_DigestFinal(hash, nullptr, &size.value);
    if (status != SAR_OK) return status;
    // A zero size is refused as well as an oversized one, because a finished digest cannot be
    // empty.
    if (size.value == 0 || size.value > kMaxDigestSize) return kSkfMalformedOutput;
    std::vector<uint8_t> buffer(size.value + kHeadroom, 0);
    UlongOut filled;
    filled.value = size.value;
    status = api_.SKF_DigestFinal(hash, buffer.data(), &filled.value);
    if (status != SAR_OK) return status;
    if (filled.value == 0 || filled.value > size.value) return kSkfMalformedOutput;
    digest->assign(buffer.begin(), buffer.begin() + filled.value);
    return SAR_OK;
}

// The signature blob is zeroed before any check, and the digest is copied because the library
// takes a non-const pointer.
ULONG SkfLibrary::SignDigest(HANDLE container, const std::vector<uint8_t>& digest,
                             ECCSIGNATUREBLOB* signature) const {
    std::memset(signature, 0, sizeof *signature);
    if (api_.SKF_ECCSignData == nullptr) return kSkfMissingEntryPoint;
    std::vector<BYTE> data(digest);
    return api_.SKF_ECCSignData(container, data.data(), static_cast<ULONG>(data.size()), signature);
}

// The PIN is copied into a NUL-terminated buffer, and that buffer is wiped right after the call,
// whatever its result.
ULONG SkfLibrary::VerifyUserPin(HANDLE application, const std::string& pin, int* retries) const {
    *retries = -1;
    if (api_.SKF_VerifyPIN == nullptr) return kSkfMissingEntryPoint;
    std::vector<char> text(pin.begin(), pin.end());
    text.push_back(0);
    UlongOut count;
    count.value = kNoRetryCount;  // tells "not reported" from a count of 0
    const ULONG status = api_.SKF_VerifyPIN(application, USER_TYPE, text.data(), &count.value);
    WipeSecret(text);
    // Example: a library writing 3 leaves *retries at 3; one leaving kNoRetryCount, or writing
    // 1000, leaves it at -1.
    if (count.value <= kMaxRetryCount) *retries = static_cast<int>(count.value);
    return status;
}
