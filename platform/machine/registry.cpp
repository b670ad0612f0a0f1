/*
 * Keeps an in-memory registry as a tree of keys under one root. Each key has case-insensitive
 * subkeys and its values in creation order, and one mutex guards the whole tree. Paths are split
 * into names and walked from the root, and any change to a non-volatile key calls the change hook
 * after the mutex is released. SaveText writes every non-volatile key and its values as counted
 * text lines. LoadText parses such text into a new tree before swapping it in, so a bad text
 * leaves the live tree as it was.
 */
#include "registry.h"

#include <map>

#include "machinetext.h"

namespace simmachine {

// ---- the key tree -------------------------------------------------------------------

static void CallHook(const std::shared_ptr<const std::function<void()>> &hook)
{
    // The hook arrives as a shared_ptr copy taken under the lock and is called after the lock is
    // released. A hook may therefore call back into the registry, and a concurrent SetChangeHook
    // cannot free the function while it runs.
    if (hook && *hook) {
        (*hook)();
    }
}

// A key owns its subkeys. The map is ordered by NoCaseLess, so lookups ignore ASCII case while
// `name` keeps the spelling the key was created with.
struct Registry::Key {
    std::u16string name;
    bool isVolatile = false;
    std::map<std::u16string, std::unique_ptr<Key>, NoCaseLess> subkeys;
    // Few values per key: a vector keeps their creation order for enumeration.
    std::vector<std::pair<std::u16string, RegValue>> values;

    // Linear, case-insensitive search; returns null when no value has that name.
    std::pair<std::u16string, RegValue> *FindValue(std::u16string_view n)
    {
        for (auto &v : values) {
            if (EqualsNoCase(v.first, n)) {
                return &v;
            }
        }
        return nullptr;
    }
};

namespace {

// Limits on one key name and one value name, in UTF-16 units.
constexpr size_t kMaxKeyNameLength = 255;
constexpr size_t kMaxValueNameLength = 16383;

// Splits a key path into its names. The empty path is the root (no names).
LONG SplitPath(std::u16string_view path, std::vector<std::u16string_view> *parts)
{
    // Parts are views into `path`, which must outlive them. Example: "HKLM\SYSTEM" gives "HKLM"
    // and "SYSTEM". A doubled backslash, a leading or trailing backslash, or a name longer than
    // 255 units gives ERROR_INVALID_PARAMETER.
    parts->clear();
    if (path.empty()) {
        return ERROR_SUCCESS;
    }
    size_t start = 0;
    for (;;) {
        const size_t sep = path.find(u'\\', start);
        const std::u16string_view part = path.substr(start, sep == std::u16string_view::npos ? path.npos : sep - start);
        if (part.empty() || part.size() > kMaxKeyNameLength) {
            return ERROR_INVALID_PARAMETER;
        }
        parts->push_back(part);
        if (sep == std::u16string_view::npos) {
            return ERROR_SUCCESS;
        }
        start = sep + 1;
    }
}

}  // namespace

// Follows the names from the root, case-insensitively through the transparent comparator, and
// returns null when any step is missing. An empty list of names returns the root.
static Registry::Key *Walk(Registry::Key *root, const std::vector<std::u16string_view> &parts)
{
    Registry::Key *k = root;
    for (auto p : parts) {
        auto it = k->subkeys.find(p);
        if (it == k->subkeys.end()) {
            return nullptr;
        }
        k = it->second.get();
    }
    return k;
}

// Finds the key for a path; *error says why not.
static Registry::Key *Find(Registry::Key *root, std::u16string_view path, LONG *error)
{
    // The error is ERROR_SUCCESS, ERROR_INVALID_PARAMETER for a bad path, or ERROR_FILE_NOT_FOUND.
    std::vector<std::u16string_view> parts;
    *error = SplitPath(path, &parts);
    if (*error != ERROR_SUCCESS) {
        return nullptr;
    }
    Registry::Key *k = Walk(root, parts);
    if (!k) {
        *error = ERROR_FILE_NOT_FOUND;
    }
    return k;
}

std::u16string Registry::DeviceKeyPath(std::u16string_view instanceId)
{
    // The instance id is appended as given below kEnumRoot; HardwareKeyPath adds Device Parameters
    // beneath that key.
    std::u16string p(kEnumRoot);
    p += u'\\';
    p += instanceId;
    return p;
}

std::u16string Registry::HardwareKeyPath(std::u16string_view instanceId)
{
    return DeviceKeyPath(instanceId) + u"\\Device Parameters";
}

Registry::Registry() : root_(std::make_unique<Key>()) {}
Registry::~Registry() = default;

LONG Registry::CreateKey(std::u16string_view path, bool isVolatile, bool *created)
{
    std::vector<std::u16string_view> parts;
    LONG err = SplitPath(path, &parts);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    // The root itself cannot be created.
    if (parts.empty()) {
        return ERROR_INVALID_PARAMETER;
    }
    std::shared_ptr<const std::function<void()>> hook;
    std::unique_lock<std::mutex> lock(mu_);
    // Check before creating anything, so a refused call leaves no trace.
    Key *k = root_.get();
    size_t depth = 0;
    for (; depth < parts.size(); ++depth) {
        auto it = k->subkeys.find(parts[depth]);
        if (it == k->subkeys.end()) {
            break;
        }
        k = it->second.get();
    }
    // The key exists already: the call succeeds with *created false and no hook call, and the
    // key's volatility is left unchanged whatever was asked.
    if (depth == parts.size()) {
        if (created) {
            *created = false;
        }
        return ERROR_SUCCESS;
    }
    // The parent of the first missing key decides: a non-volatile key cannot be made below a
    // volatile one. Nothing has been created yet when this is refused.
    if (k->isVolatile && !isVolatile) {
        return ERROR_CHILD_MUST_BE_VOLATILE;
    }
    // Every missing key along the path is created with the requested volatility. For example,
    // CreateKey of A\B\C with only A present makes B and C.
    for (; depth < parts.size(); ++depth) {
        auto child = std::make_unique<Key>();
        child->name = std::u16string(parts[depth]);
        child->isVolatile = isVolatile;
        Key *next = child.get();
        k->subkeys.emplace(child->name, std::move(child));
        k = next;
    }
    if (created) {
        *created = true;
    }
    // Changes to volatile keys never call the hook, so they do not count as persistent changes.
    if (!isVolatile) {
        hook = changeHook_;
    }
    lock.unlock();
    CallHook(hook);
    return ERROR_SUCCESS;
}

LONG Registry::OpenKey(std::u16string_view path) const
{
    std::lock_guard<std::mutex> lock(mu_);
    LONG err;
    Find(root_.get(), path, &err);
    return err;
}

LONG Registry::IsVolatileKey(std::u16string_view path, bool *isVolatile) const
{
    std::lock_guard<std::mutex> lock(mu_);
    LONG err;
    Key *k = Find(root_.get(), path, &err);
    if (k) {
        *isVolatile = k->isVolatile;
    }
    return err;
}

LONG Registry::DeleteKey(std::u16string_view path)
{
    std::vector<std::u16string_view> parts;
    LONG err = SplitPath(path, &parts);
    if (err != ERROR_SUCCESS) {
        return err;
    }
    // Deleting the root (the empty path) is refused.
    if (parts.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    std::shared_ptr<const std::function<void()>> hook;
    std::unique_lock<std::mutex> lock(mu_);
    const std::u16string_view last = parts.back();
    parts.pop_back();
    Key *parent = Walk(root_.get(), parts);
    if (!parent) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto it = parent->subkeys.find(last);
    if (it == parent->subkeys.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (!it->second->isVolatile) {
        hook = changeHook_;
    }
    // The whole subtree goes with the key and is freed after unlocking. The hook is called only
    // when the deleted key was non-volatile.
    std::unique_ptr<Key> gone = std::move(it->second);
    parent->subkeys.erase(it);
    lock.unlock();
    gone.reset();
    CallHook(hook);
    return ERROR_SUCCESS;
}

LONG Registry::SetValue(std::u16string_view path, std::u16string_view name, DWORD type, const void *data, size_t size)
{
    // A null data pointer is allowed only with size 0, which stores an empty value.
    if (name.size() > kMaxValueNameLength || (size != 0 && data == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    RegValue v;
    v.type = type;
    const auto *p = static_cast<const uint8_t *>(data);
    if (size) {
        // The bytes are copied before the lock is taken.
        v.data.assign(p, p + size);
    }
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        LONG err;
        Key *k = Find(root_.get(), path, &err);
        if (!k) {
            return err;
        }
        if (auto *existing = k->FindValue(name)) {
            // Replacing a value keeps its place in the order and its name's original spelling;
            // only the type and data change.
            existing->second = std::move(v);
        } else {
            k->values.emplace_back(std::u16string(name), std::move(v));
        }
        if (!k->isVolatile) {
            hook = changeHook_;
        }
    }
    CallHook(hook);
    return ERROR_SUCCESS;
}

LONG Registry::SetValue(std::u16string_view path, std::u16string_view name, const RegValue &value)
{
    return SetValue(path, name, value.type, value.data.data(), value.data.size());
}

LONG Registry::GetValue(std::u16string_view path, std::u16string_view name, RegValue *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    LONG err;
    Key *k = Find(root_.get(), path, &err);
    if (!k) {
        return err;
    }
    auto *v = k->FindValue(name);
    if (!v) {
        return ERROR_FILE_NOT_FOUND;
    }
    *out = v->second;
    return ERROR_SUCCESS;
}

LONG Registry::DeleteValue(std::u16string_view path, std::u16string_view name)
{
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard<std::mutex> lock(mu_);
        LONG err;
        Key *k = Find(root_.get(), path, &err);
        if (!k) {
            return err;
        }
        auto it = k->values.begin();
        // Case-insensitive search; erasing keeps the order of the other values.
        while (it != k->values.end() && !EqualsNoCase(it->first, name)) {
            ++it;
        }
        if (it == k->values.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        k->values.erase(it);
        if (!k->isVolatile) {
            hook = changeHook_;
        }
    }
    CallHook(hook);
    return ERROR_SUCCESS;
}

void Registry::SetChangeHook(std::function<void()> hook)
{
    // An empty function is stored as null, which CallHook skips.
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    changeHook_ = std::move(shared);
}

LONG Registry::EnumValues(std::u16string_view path, std::vector<std::pair<std::u16string, RegValue>> *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    LONG err;
    Key *k = Find(root_.get(), path, &err);
    if (!k) {
        return err;
    }
    *out = k->values;
    return ERROR_SUCCESS;
}

LONG Registry::EnumSubkeys(std::u16string_view path, std::vector<std::u16string> *out) const
{
    std::lock_guard<std::mutex> lock(mu_);
    LONG err;
    Key *k = Find(root_.get(), path, &err);
    if (!k) {
        return err;
    }
    out->clear();
    // Subkeys come out in NoCaseLess order, each with its stored spelling.
    for (const auto &sub : k->subkeys) {
        out->push_back(sub.second->name);
    }
    return ERROR_SUCCESS;
}

static void DropVolatile(Registry::Key *k)
{
    // A volatile key is erased with its whole subtree, and only kept keys are searched further.
    for (auto it = k->subkeys.begin(); it != k->subkeys.end();) {
        if (it->second->isVolatile) {
            it = k->subkeys.erase(it);
        } else {
            DropVolatile(it->second.get());
            ++it;
        }
    }
}

void Registry::DropVolatileKeys()
{
    // No change hook is called here.
    std::lock_guard<std::mutex> lock(mu_);
    DropVolatile(root_.get());
}

// ---- persistence --------------------------------------------------------------------
//
// A line-oriented text file:
//
//   simmachine-registry 1
//   key HKLM
//   key HKLM\SYSTEM
//   value REG_SZ 43004f004d00370000 PortName
//   end <keys> <values>
//
// Keys come parent first; each value line belongs to the key line above it.
// Names are the rest of the line; printable ASCII stands for itself except
// '%', everything else is written as %XXXX (one UTF-16 code unit in hex), so
// no name can hold a line break. Data is lower-case hex, "-" when empty. The
// end line with its counts tells a complete file from a truncated one.

namespace {

// The first line of every registry text; the parser rejects any other first line.
constexpr std::string_view kHeader = "simmachine-registry 1";

// Names written for the known types; any other type is written and read as its decimal number.
const struct {
    DWORD type;
    std::string_view name;
} kTypeNames[] = {
    {REG_NONE, "REG_NONE"}, {REG_SZ, "REG_SZ"},       {REG_EXPAND_SZ, "REG_EXPAND_SZ"},
    {REG_BINARY, "REG_BINARY"}, {REG_DWORD, "REG_DWORD"}, {REG_MULTI_SZ, "REG_MULTI_SZ"},
};

// Same escape as AppendUnits in machinestate.cpp, but with upper-case digits; the parser reads
// digits through winplat::HexDigitValue.
void AppendEscaped(std::string &out, std::u16string_view name)
{
    static const char hex[] = "0123456789ABCDEF";
    for (char16_t c : name) {
        if (c >= 0x20 && c <= 0x7E && c != u'%') {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            for (int shift = 12; shift >= 0; shift -= 4) {
                out.push_back(hex[(c >> shift) & 0xF]);
            }
        }
    }
}

bool Unescape(std::string_view s, std::u16string *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Four hex digits must follow every '%'.
            if (i + 4 >= s.size()) {
                return false;
            }
            unsigned v = 0;
            for (size_t k = 1; k <= 4; ++k) {
                const int d = winplat::HexDigitValue(s[i + k]);
                if (d < 0) {
                    return false;
                }
                v = (v << 4) | unsigned(d);
            }
            out->push_back(char16_t(v));
            i += 4;
        } else if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E) {
            out->push_back(char16_t(c));
        } else {
            return false;
        }
    }
    return true;
}

// Walks depth first, writing each key before its subkeys, so the parser always meets a parent
// first. Volatile keys are skipped along with everything below them. The counters record what was
// written, for the end line.
void SaveKey(std::string &out, const Registry::Key &k, const std::string &path, size_t *keys, size_t *values)
{
    static const char hex[] = "0123456789abcdef";
    for (const auto &[unused, child] : k.subkeys) {
        (void)unused;
        if (child->isVolatile) {
            continue;
        }
        std::string childPath = path;
        if (!childPath.empty()) {
            childPath.push_back('\\');
        }
        AppendEscaped(childPath, child->name);
        out += "key ";
        out += childPath;
        out += '\n';
        ++*keys;
        for (const auto &[name, v] : child->values) {
            out += "value ";
            bool named = false;
            for (const auto &t : kTypeNames) {
                // At most one entry matches, since the types in the table all differ.
                if (t.type == v.type) {
                    out += t.name;
                    named = true;
                }
            }
            if (!named) {
                out += std::to_string(v.type);
            }
            out += ' ';
            // Empty data is written as "-" because the parser refuses an empty hex field.
            if (v.data.empty()) {
                out += '-';
            }
            for (uint8_t b : v.data) {
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0xF]);
            }
            out += ' ';
            // The name comes last and may be empty (the default value), in which case the line
            // ends in a space.
            AppendEscaped(out, name);
            out += '\n';
            ++*values;
        }
        SaveKey(out, *child, childPath, keys, values);
    }
}

struct ParseError {
    size_t line;
    std::string reason;
};

bool ParseType(std::string_view s, DWORD *type)
{
    for (const auto &t : kTypeNames) {
        if (s == t.name) {
            *type = t.type;
            return true;
        }
    }
    // A decimal type has at most 10 digits and must fit in 32 bits: "4294967295" is accepted and
    // "4294967296" is refused.
    if (s.empty() || s.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + uint64_t(c - '0');
    }
    if (v > 0xFFFFFFFFull) {
        return false;
    }
    *type = DWORD(v);
    return true;
}

bool ParseCount(std::string_view s, size_t *out)
{
    uint64_t v = 0;
    // Up to 18 digits here, which covers any key or value count.
    if (!ParseDecimalDigits(s, 18, &v)) {
        return false;
    }
    *out = static_cast<size_t>(v);
    return true;
}

// Parses the whole text into a new tree; nothing is shared with the live one.
bool ParseRegistryText(std::string_view text, Registry::Key *root, ParseError *error)
{
    // lineNo counts from 1 at the header, and a failure reports the line being read.
    size_t lineNo = 0;
    size_t pos = 0;
    bool sawHeader = false;
    bool sawEnd = false;
    size_t keys = 0;
    size_t values = 0;
    Registry::Key *current = nullptr;
    auto fail = [&](std::string reason) {
        error->line = lineNo;
        error->reason = std::move(reason);
        return false;
    };
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            // Every line we write ends with a newline: a missing one means the
            // file was cut short.
            ++lineNo;
            return fail("last line has no end (file truncated)");
        }
        std::string_view line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;
        // A trailing '\r' is dropped, so text with CRLF line ends is read as well.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        // The end line must be the last line.
        if (sawEnd) {
            return fail("text after the end line");
        }
        if (!sawHeader) {
            if (line != kHeader) {
                return fail("not a registry file of version 1 (bad header)");
            }
            sawHeader = true;
            continue;
        }
        if (line.substr(0, 4) == "key ") {
            std::u16string path;
            if (!Unescape(line.substr(4), &path)) {
                return fail("bad character or escape in key path");
            }
            std::vector<std::u16string_view> parts;
            // Walking the remaining names finds the parent; a top-level key gets the root, since
            // an empty name list returns the root.
            if (SplitPath(path, &parts) != ERROR_SUCCESS || parts.empty()) {
                return fail("bad key path");
            }
            const std::u16string_view last = parts.back();
            parts.pop_back();
            Registry::Key *parent = Walk(root, parts);
            if (!parent) {
                return fail("key listed before its parent");
            }
            // The lookup uses the case-insensitive order, so HKLM and hklm count as the same key.
            if (parent->subkeys.count(last)) {
                return fail("key listed twice");
            }
            // Loaded keys are non-volatile, because only non-volatile keys are ever written.
            auto child = std::make_unique<Registry::Key>();
            child->name = std::u16string(last);
            current = child.get();
            parent->subkeys.emplace(child->name, std::move(child));
            ++keys;
        } else if (line.substr(0, 6) == "value ") {
            // A value belongs to the most recent key line, whatever that key's depth.
            if (!current) {
                return fail("value before any key");
            }
            std::string_view rest = line.substr(6);
            const size_t sp1 = rest.find(' ');
            if (sp1 == std::string_view::npos) {
                return fail("value line without data");
            }
            DWORD type;
            if (!ParseType(rest.substr(0, sp1), &type)) {
                return fail("bad value type '" + std::string(rest.substr(0, sp1)) + "'");
            }
            rest = rest.substr(sp1 + 1);
            const size_t sp2 = rest.find(' ');
            const std::string_view hex = rest.substr(0, sp2);
            // Without a second space the whole rest is data and the name is empty.
            std::string_view name = sp2 == std::string_view::npos ? std::string_view() : rest.substr(sp2 + 1);
            RegValue v;
            v.type = type;
            if (hex != "-") {
                if (hex.empty() || hex.size() % 2 != 0) {
                    return fail("bad hex data (odd length)");
                }
                for (size_t i = 0; i < hex.size(); i += 2) {
                    const int hi = winplat::HexDigitValue(hex[i]);
                    const int lo = winplat::HexDigitValue(hex[i + 1]);
                    if (hi < 0 || lo < 0) {
                        return fail("bad hex data");
                    }
                    v.data.push_back(uint8_t(hi << 4 | lo));
                }
            }
            std::u16string uname;
            if (!Unescape(name, &uname) || uname.size() > kMaxValueNameLength) {
                return fail("bad value name");
            }
            if (current->FindValue(uname)) {
                return fail("value listed twice");
            }
            current->values.emplace_back(std::move(uname), std::move(v));
            ++values;
        } else if (line.substr(0, 4) == "end ") {
            const std::string_view counts = line.substr(4);
            const size_t sp = counts.find(' ');
            size_t wantKeys = 0;
            size_t wantValues = 0;
            if (sp == std::string_view::npos || !ParseCount(counts.substr(0, sp), &wantKeys) ||
                !ParseCount(counts.substr(sp + 1), &wantValues)) {
                return fail("bad end line");
            }
            // Both counts must match what was read, which tells a complete file from one cut short
            // after a whole line.
            if (wantKeys != keys || wantValues != values) {
                return fail("end line counts " + std::to_string(wantKeys) + " keys and " +
                            std::to_string(wantValues) + " values, file holds " + std::to_string(keys) +
                            " and " + std::to_string(values));
            }
            sawEnd = true;
        } else {
            return fail("unknown line");
        }
    }
    if (!sawHeader) {
        ++lineNo;
        return fail("empty file");
    }
    if (!sawEnd) {
        ++lineNo;
        return fail("no end line (file truncated)");
    }
    return true;
}

}  // namespace

std::string Registry::SaveText() const
{
    std::string text(kHeader);
    text += '\n';
    size_t keys = 0;
    size_t values = 0;
    {
        // The lock is held only while the tree is walked; the header and end line are added
        // outside it.
        std::lock_guard<std::mutex> lock(mu_);
        SaveKey(text, *root_, std::string(), &keys, &values);
    }
    text += "end " + std::to_string(keys) + ' ' + std::to_string(values) + '\n';
    return text;
}

bool Registry::LoadText(std::string_view text, size_t *errorLine, std::string *errorReason)
{
    // Parsing into a fresh tree means a rejected text leaves the live tree untouched. On success
    // no change hook is called either.
    auto fresh = std::make_unique<Key>();
    ParseError pe;
    if (!ParseRegistryText(text, fresh.get(), &pe)) {
        *errorLine = pe.line;
        *errorReason = pe.reason;
        return false;
    }
    std::unique_ptr<Key> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The swap happens under the lock, so any reader sees either the old tree or the new one.
        old = std::move(root_);
        root_ = std::move(fresh);
    }
    return true;  // the old tree is freed outside the lock
}

}  // namespace simmachine
