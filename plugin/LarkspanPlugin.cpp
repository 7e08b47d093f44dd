// The browser plug-in: a download the browser hands to it goes to the program with the page's
// cookie and referrer, and the page the user was on comes back.
#include "LKHandOff.h"
#include "LKNPTypes.h"
#include "LKPluginConfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#define LK_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The browser's functions, copied from its table (entries it did not declare stay null).
NPNetscapeFuncs browser{};

struct Instance {
    NPP npp;
    NPWindow window;
};

// The plug-in is switched off by the program putting a property list without types in place of
// its own, beside the library (which the browser may load through a symbolic link).
bool switchedOn()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&switchedOn), &info) || !info.dli_fname)
        return true;
    char* real = realpath(info.dli_fname, nullptr);
    if (!real)
        return true;
    std::string path(real);
    std::free(real);
    path.erase(path.rfind('/') + 1);
    std::ifstream in(path + "Info.plist", std::ios::binary);
    if (!in)
        return true; // a library loaded on its own, outside its bundle
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("<key>WebPluginMIMETypes</key>") != std::string::npos;
}

NPIdentifier id(const char* name)
{
    return browser.getstringidentifier ? browser.getstringidentifier(name) : nullptr;
}

// The property "name" of object o, when it has one; the caller releases it.
bool property(NPP npp, NPObject* o, const char* name, NPVariant& out)
{
    out.type = NPVariantType_Void;
    const NPIdentifier key = id(name);
    return key && browser.hasproperty && browser.getproperty && browser.hasproperty(npp, o, key)
        && browser.getproperty(npp, o, key, &out);
}

void release(NPVariant& v)
{
    if (browser.releasevariantvalue)
        browser.releasevariantvalue(&v);
    v.type = NPVariantType_Void;
}

std::string text(const NPVariant& v)
{
    if (v.type != NPVariantType_String || !v.value.stringValue.UTF8Characters)
        return std::string();
    return std::string(v.value.stringValue.UTF8Characters, v.value.stringValue.UTF8Length);
}

// The page's cookie and referrer; then the window goes one step back in its history.
void readPage(NPP npp, std::string& cookie, std::string& referrer)
{
    NPObject* window = nullptr;
    if (!browser.getvalue || browser.getvalue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || !window)
        return;
    NPVariant document;
    if (property(npp, window, "document", document) && document.type == NPVariantType_Object) {
        NPVariant v;
        if (property(npp, document.value.objectValue, "cookie", v))
            cookie = text(v);
        release(v);
        if (property(npp, document.value.objectValue, "referrer", v))
            referrer = text(v);
        release(v);
    }
    release(document);
    NPVariant history;
    if (property(npp, window, "history", history) && history.type == NPVariantType_Object) {
        const NPIdentifier back = id("back");
        if (back && browser.hasmethod && browser.invoke && browser.hasmethod(npp, history.value.objectValue, back)) {
            NPVariant steps;
            steps.type = NPVariantType_Int32;
            steps.value.intValue = 0;
            NPVariant result;
            result.type = NPVariantType_Void;
            if (browser.invoke(npp, history.value.objectValue, back, &steps, 1, &result))
                release(result);
        }
    }
    release(history);
    if (browser.releaseobject)
        browser.releaseobject(window);
}

void callLarkspan(NPP npp, const char* url, bool pageAccess) noexcept
{
    if (!url || !*url)
        return;
    try {
        std::string cookie, referrer;
        if (pageAccess && npp)
            readPage(npp, cookie, referrer);
        // what the program's socket can't take is left out, the cookie first
        auto fits = [](const std::string& link) { return lkplugin::socketMessage(link).size() <= lkplugin::kMaxMessageBytes; };
        std::string link = lkplugin::openLink(url, cookie, referrer);
        if (!fits(link)) {
            std::fputs("Larkspan plug-in: the cookie is too long, the link goes without it\n", stderr);
            link = lkplugin::openLink(url, {}, referrer);
        }
        if (!fits(link))
            link = lkplugin::openLink(url, {}, {});
        if (!lkplugin::handOff(link))
            std::fputs("Larkspan plug-in: the link could not be handed over\n", stderr);
    } catch (const std::bad_alloc&) {
        std::fputs("Larkspan plug-in: out of memory, the link is lost\n", stderr);
    }
}

NPError pluginNew(NPMIMEType, NPP npp, uint16_t, int16_t, char**, char**, NPSavedData*)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    auto* rec = new (std::nothrow) Instance{npp, {}};
    if (!rec)
        return NPERR_OUT_OF_MEMORY_ERROR;
    npp->pdata = rec;
    // Nothing to draw: no window of its own, and the page shows through.
    if (browser.setvalue) {
        browser.setvalue(npp, NPPVpluginWindowBool, nullptr);
        browser.setvalue(npp, NPPVpluginTransparentBool, reinterpret_cast<void*>(1));
    }
    return NPERR_NO_ERROR;
}

NPError pluginDestroy(NPP npp, NPSavedData** save)
{
    if (!npp)
        return NPERR_INVALID_INSTANCE_ERROR;
    delete static_cast<Instance*>(npp->pdata);
    npp->pdata = nullptr;
    if (save)
        *save = nullptr;
    return NPERR_NO_ERROR;
}

NPError pluginSetWindow(NPP npp, NPWindow* window)
{
    if (!npp || !npp->pdata)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (window)
        static_cast<Instance*>(npp->pdata)->window = *window;
    return NPERR_NO_ERROR;
}

NPError pluginNewStream(NPP npp, NPMIMEType, NPStream* stream, NPBool, uint16_t*)
{
    callLarkspan(npp, stream ? stream->url : nullptr, true);
    return NPERR_NO_ERROR;
}

void pluginStreamAsFile(NPP npp, NPStream* stream, const char*)
{
    callLarkspan(npp, stream ? stream->url : nullptr, false);
}

NPError pluginDestroyStream(NPP, NPStream*, NPReason) { return NPERR_NO_ERROR; }
int32_t pluginWriteReady(NPP, NPStream*) { return 0; }
int32_t pluginWrite(NPP, NPStream*, int32_t, int32_t, void*) { return 0; }
void pluginPrint(NPP, NPPrint*) {}
int16_t pluginHandleEvent(NPP, void*) { return 0; }
void pluginURLNotify(NPP, const char*, NPReason, void*) {}
NPError pluginGetValue(NPP, NPPVariable, void*) { return NPERR_GENERIC_ERROR; }
NPError pluginSetValue(NPP, NPNVariable, void*) { return NPERR_GENERIC_ERROR; }
NPBool pluginGotFocus(NPP, int) { return 1; }
void pluginLostFocus(NPP) {}
void pluginURLRedirectNotify(NPP, const char*, int32_t, void*) {}
NPError pluginClearSiteData(const char*, uint64_t, uint64_t) { return NPERR_NO_ERROR; }
char** pluginGetSitesWithData() { return nullptr; }
void pluginDidComposite(NPP) {}

// Writes only the entries that the table's declared size holds; the ones up to "setvalue" are
// needed by every browser.
NPError fillEntryPoints(NPPluginFuncs* p)
{
    if (!p || !LK_NP_TABLE_HOLDS(p, setvalue))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    p->version = (NP_VERSION_MAJOR << 8) | NP_VERSION_MINOR;
#define LK_SET(member, fn) \
    if (LK_NP_TABLE_HOLDS(p, member)) \
    p->member = fn
    LK_SET(newp, pluginNew);
    LK_SET(destroy, pluginDestroy);
    LK_SET(setwindow, pluginSetWindow);
    LK_SET(newstream, pluginNewStream);
    LK_SET(destroystream, pluginDestroyStream);
    LK_SET(asfile, pluginStreamAsFile);
    LK_SET(writeready, pluginWriteReady);
    LK_SET(write, pluginWrite);
    LK_SET(print, pluginPrint);
    LK_SET(event, pluginHandleEvent);
    LK_SET(urlnotify, pluginURLNotify);
    LK_SET(javaClass, nullptr);
    LK_SET(getvalue, pluginGetValue);
    LK_SET(setvalue, pluginSetValue);
    LK_SET(gotfocus, pluginGotFocus);
    LK_SET(lostfocus, pluginLostFocus);
    LK_SET(urlredirectnotify, pluginURLRedirectNotify);
    LK_SET(clearsitedata, pluginClearSiteData);
    LK_SET(getsiteswithdata, pluginGetSitesWithData);
    LK_SET(didComposite, pluginDidComposite);
#undef LK_SET
    return NPERR_NO_ERROR;
}

} // namespace

LK_EXPORT const char* NP_GetMIMEDescription(void)
{
    try {
        return switchedOn() ? LK_PLUGIN_MIME_DESCRIPTION : "";
    } catch (const std::exception&) {
        return LK_PLUGIN_MIME_DESCRIPTION; // as when there is no property list to read
    }
}

LK_EXPORT NPError NP_GetValue(void*, NPPVariable variable, void* value)
{
    if (!value)
        return NPERR_INVALID_PARAM;
    switch (variable) {
    case NPPVpluginNameString:
        *static_cast<const char**>(value) = LK_PLUGIN_NAME;
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char**>(value) = LK_PLUGIN_DESCRIPTION;
        return NPERR_NO_ERROR;
    default:
        return NPERR_INVALID_PARAM;
    }
}

// On Unix the browser hands both tables at once.
LK_EXPORT NPError NP_Initialize(NPNetscapeFuncs* functions, NPPluginFuncs* entries)
{
    if (!functions)
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if ((functions->version >> 8) > NP_VERSION_MAJOR)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // every function read-page and hand-off may call must be in the browser's table
    if (!LK_NP_TABLE_HOLDS(functions, releasevariantvalue))
        return NPERR_INVALID_FUNCTABLE_ERROR;
    if (entries) {
        const NPError e = fillEntryPoints(entries);
        if (e != NPERR_NO_ERROR)
            return e;
    }
    browser = NPNetscapeFuncs{};
    std::memcpy(&browser, functions, sizeof browser);
    return NPERR_NO_ERROR;
}

LK_EXPORT NPError NP_GetEntryPoints(NPPluginFuncs* entries)
{
    return fillEntryPoints(entries);
}

LK_EXPORT NPError NP_Shutdown(void)
{
    browser = NPNetscapeFuncs{};
    return NPERR_NO_ERROR;
}
