/*
 * Answers a plug-in's NPAPI calls from whichever FakePage current() points to. table() collects
 * the browser functions, LoadedPlugin passes them to NP_Initialize and gets the plug-in's entry
 * points back, and PluginInstance uses those to create an instance, hand it streams and destroy
 * it. What the plug-in calls in return reads the page's fields and records setvalue and
 * history.back() calls in them. current() has to point to a living page before that, and a
 * LoadedPlugin has to outlive its instances.
 */
#pragma once
// A browser as far as the plug-in sees one: its function table, one page (window, document,
// history) and a loaded plug-in library. Strings go out unterminated and exactly as long as they
// are, and every object and value handed out is counted, so a plug-in that reads past a string or
// keeps what it should release is caught. No Qt: the sanitizer host uses it too.
#include "LKNPTypes.h"
#include "ProgramSocket.h"

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct FakePage {
    bool hasWindow = true;
    bool hasDocument = true;
    bool hasHistory = true;
    // nullopt means the page lacks the property; an empty string is a property that exists with
    // length 0.
    std::optional<std::string> cookie;
    std::optional<std::string> referrer;
    std::vector<NPVariant> backCalls; // the arguments of each history.back()
    int live = 0;                      // objects and strings handed out and not yet released
    std::vector<std::pair<NPPVariable, void*>> setValues;

    // Returns the pointer by reference, so a test switches pages by assigning to the result.
    static FakePage*& current()
    {
        static FakePage* page = nullptr;
        return page;
    }
};

namespace fakebrowser {
// Only the addresses matter: the property functions tell objects apart by them, and releasing one
// frees nothing.
inline NPObject windowObject{}, documentObject{}, historyObject{};

inline std::string name(NPIdentifier id)
{
    return id ? *static_cast<const std::string*>(id) : std::string();
}

inline NPIdentifier stringIdentifier(const NPUTF8* text)
{
    // Set nodes never move, so an identifier stays valid and the same text gives the same pointer
    // each time.
    static std::set<std::string> names;
    return const_cast<std::string*>(&*names.insert(text).first);
}

inline NPError getValue(NPP, NPNVariable variable, void* value)
{
    FakePage* page = FakePage::current();
    if (variable != NPNVWindowNPObject || !page->hasWindow)
        return NPERR_GENERIC_ERROR;
    ++page->live;
    *static_cast<NPObject**>(value) = &windowObject;
    return NPERR_NO_ERROR;
}

inline NPError setValue(NPP, NPPVariable variable, void* value)
{
    FakePage::current()->setValues.emplace_back(variable, value);
    return NPERR_NO_ERROR;
}

// Null means no such string property; a pointer to an empty optional means a known one that this
// page lacks.
inline const std::optional<std::string>* stringProperty(NPObject* o, const std::string& key)
{
    FakePage* page = FakePage::current();
    if (o == &documentObject && key == "cookie")
        return &page->cookie;
    if (o == &documentObject && key == "referrer")
        return &page->referrer;
    return nullptr;
}

inline NPObject* objectProperty(NPObject* o, const std::string& key)
{
    FakePage* page = FakePage::current();
    if (o == &windowObject && key == "document" && page->hasDocument)
        return &documentObject;
    if (o == &windowObject && key == "history" && page->hasHistory)
        return &historyObject;
    return nullptr;
}

inline bool hasProperty(NPP, NPObject* o, NPIdentifier id)
{
    const auto* s = stringProperty(o, name(id));
    return (s && s->has_value()) || objectProperty(o, name(id));
}

inline bool getProperty(NPP, NPObject* o, NPIdentifier id, NPVariant* out)
{
    FakePage* page = FakePage::current();
    if (const auto* s = stringProperty(o, name(id)); s && s->has_value()) {
        const std::string& v = **s;
        // The block is exactly as long as the value, so AddressSanitizer reports a read past it:
        // "sid=1" gets five bytes. An empty value still gets one byte, because malloc(0) may
        // return null.
        char* bytes = static_cast<char*>(std::malloc(v.size() ? v.size() : 1));
        std::memcpy(bytes, v.data(), v.size());
        out->type = NPVariantType_String;
        out->value.stringValue = {bytes, uint32_t(v.size())};
        ++page->live;
        return true;
    }
    if (NPObject* child = objectProperty(o, name(id))) {
        out->type = NPVariantType_Object;
        out->value.objectValue = child;
        ++page->live;
        return true;
    }
    return false;
}

inline bool hasMethod(NPP, NPObject* o, NPIdentifier id)
{
    return o == &historyObject && name(id) == "back";
}

inline bool invoke(NPP, NPObject* o, NPIdentifier id, const NPVariant* args, uint32_t count, NPVariant* result)
{
    if (o != &historyObject || name(id) != "back")
        return false;
    // Any argument count other than one is recorded as Void, so a test that finds an Int32 knows
    // there was exactly one argument.
    FakePage::current()->backCalls.push_back(count == 1 ? args[0] : NPVariant{NPVariantType_Void, {}});
    result->type = NPVariantType_Void;
    return true;
}

inline void releaseObject(NPObject*)
{
    --FakePage::current()->live;
}

inline void releaseVariantValue(NPVariant* v)
{
    if (v->type == NPVariantType_String) {
        std::free(const_cast<NPUTF8*>(v->value.stringValue.UTF8Characters));
        --FakePage::current()->live;
    } else if (v->type == NPVariantType_Object) {
        --FakePage::current()->live;
    }
    // Once the type is Void, releasing the same variant again neither frees nor counts anything.
    v->type = NPVariantType_Void;
}

inline NPNetscapeFuncs table()
{
    // Functions not set below stay null.
    NPNetscapeFuncs f{};
    f.size = sizeof f;
    f.version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
    f.getvalue = getValue;
    f.setvalue = setValue;
    f.getstringidentifier = stringIdentifier;
    f.releaseobject = releaseObject;
    f.invoke = invoke;
    f.getproperty = getProperty;
    f.hasproperty = hasProperty;
    f.hasmethod = hasMethod;
    f.releasevariantvalue = releaseVariantValue;
    return f;
}
} // namespace fakebrowser

// The plug-in library, loaded and initialised as a Unix browser does.
class LoadedPlugin {
public:
    explicit LoadedPlugin(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~LoadedPlugin()
    {
        // NP_Shutdown runs only after a successful NP_Initialize, and before dlclose unmaps its
        // code.
        if (initialised_)
            symbol<NP_ShutdownFunc>("NP_Shutdown")();
        if (handle_)
            dlclose(handle_);
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    template <typename F>
    F symbol(const char* name) const
    {
        return handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
    }
    NPError initialise()
    {
        // Both tables are members, so the pointers given to the plug-in stay valid until the
        // library is closed.
        browser_ = fakebrowser::table();
        entries_ = NPPluginFuncs{};
        entries_.size = sizeof entries_;
        const NPError e = symbol<NP_InitializeFunc>("NP_Initialize")(&browser_, &entries_);
        initialised_ = e == NPERR_NO_ERROR;
        return e;
    }
    const NPPluginFuncs& entries() const { return entries_; }

private:
    void* handle_;
    bool initialised_ = false;
    NPNetscapeFuncs browser_{};
    NPPluginFuncs entries_{};
};

// One embedded instance on the current page, from creation to destruction.
class PluginInstance {
public:
    explicit PluginInstance(const NPPluginFuncs& f) : f_(f)
    {
        char type[] = "application/x-bittorrent";
        created_ = f_.newp(type, &npp_, 1 /* embedded */, 0, nullptr, nullptr, nullptr);
    }
    ~PluginInstance()
    {
        // An instance that newp refused must not be destroyed.
        if (created_ == NPERR_NO_ERROR)
            f_.destroy(&npp_, nullptr);
    }
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    NPError created() const { return created_; }
    // The browser hands the download that a click started to the plug-in.
    NPError click(const std::string& url)
    {
        // The stream lives only for this call, so the plug-in cannot keep a pointer to it.
        NPStream stream{};
        stream.url = url.c_str();
        uint16_t type = 1;
        char mime[] = "application/x-bittorrent";
        return f_.newstream(&npp_, mime, &stream, 0, &type);
    }
    void streamAsFile(const std::string& url)
    {
        NPStream stream{};
        stream.url = url.c_str();
        f_.asfile(&npp_, &stream, "/tmp/cached");
    }

private:
    // A reference, so the table must outlive the instance.
    const NPPluginFuncs& f_;
    NPP_t npp_{};
    NPError created_ = NPERR_GENERIC_ERROR;
};

using lktest::openLinkKeys;
