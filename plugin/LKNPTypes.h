/*
 * Lays down the binary contract between a browser and the plug-in: scalar types, the structs that
 * cross the border and one function table for each direction. NP_Initialize receives both tables,
 * copies the browser's NPNetscapeFuncs and fills NPPluginFuncs with the plug-in's own functions.
 * From then on the browser calls in with an NPP naming the instance, and the plug-in calls back
 * through its copy. The two sides agree by position and width alone, so reordering, retyping or
 * removing a member breaks calls without a compile error.
 */
#pragma once
// The part of the browser plug-in interface (NPAPI, Unix flavour, as of version 0.29) that this
// plug-in and its test host use. Layouts follow the C ABI that browsers were built with; only
// the entries up to the last one used are declared, and tables are checked by their declared size.
#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

typedef int16_t NPError;
typedef int16_t NPReason;
// One byte wide as in the C interface, so it is not interchangeable with the C++ bool that
// NPVariant and the NPN_Invoke family use.
typedef unsigned char NPBool;
typedef char* NPMIMEType;
typedef char NPUTF8;
// Opaque to the plug-in: it comes from getstringidentifier and is only handed back to the browser.
// The plug-in takes null as "no such name".
typedef void* NPIdentifier;

// The fixed underlying type keeps these constants at the 16 bits that the function signatures
// return.
enum : NPError {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PLUGIN_ERROR = 6,
    NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
    NPERR_INVALID_PARAM = 9,
};

// Packed as (0 << 8) | 29 = 29 for the table's version field. NP_Initialize compares the high byte
// alone, so a browser with a newer minor version is accepted and one with major 1 is refused.
constexpr int NP_VERSION_MAJOR = 0;
constexpr int NP_VERSION_MINOR = 29;

// the instance: pdata is the plug-in's, ndata the browser's
struct NPP_t {
    // Set to an Instance by pluginNew; pluginDestroy deletes it and puts null back, which
    // pluginSetWindow then rejects.
    void* pdata;
    void* ndata;
};
typedef NPP_t* NPP;

struct NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    uint32_t end;
    uint32_t lastmodified;
    void* notifyData;
    const char* headers;
};

// State a browser may carry from one instance to the next; pluginDestroy answers null, so nothing
// is kept.
struct NPSavedData {
    int32_t len;
    void* buf;
};

struct NPRect {
    // Four edges in this order, not an origin and a size.
    uint16_t top, left, bottom, right;
};

enum NPWindowType { NPWindowTypeWindow = 1, NPWindowTypeDrawable = 2 };

// pluginSetWindow copies this struct whole, but the copy is shallow: window and ws_info still
// point to what the browser owns.
struct NPWindow {
    void* window;
    int32_t x, y;
    uint32_t width, height;
    NPRect clipRect;
    // Dropping it would shift type, which follows it.
    void* ws_info; // Unix only
    NPWindowType type;
};

struct NPPrint;
struct NPObject;
struct NPClass;

// Numbered from 0 (Void) to 6 (Object), and the numbers are part of the interface.
enum NPVariantType {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
};

struct NPString {
    // Read it with UTF8Length, as text() does; strlen could run past the end.
    const NPUTF8* UTF8Characters; // not terminated
    uint32_t UTF8Length;
};

// Check type before touching value, since Void and Null have no member there. A variant filled by
// the browser goes back through releasevariantvalue, and an object or string taken from it must
// not be used after that.
struct NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
};

struct NPObject {
    NPClass* _class;
    // Counts references; the plug-in gives up the one it got from NPN_GetValue through
    // releaseobject.
    uint32_t referenceCount;
};

// what the plug-in asks the browser (NPN_GetValue)
enum NPNVariable { NPNVWindowNPObject = 15 };

// what the browser asks the plug-in (NP_GetValue, NPP_GetValue) or is told (NPN_SetValue)
enum NPPVariable {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    // Both booleans travel in the pointer itself when set: null is false and (void*)1 is true. The
    // two strings above are instead written through a pointer to const char*.
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4
};

typedef NPError (*NPP_NewProcPtr)(NPMIMEType, NPP, uint16_t, int16_t, char**, char**, NPSavedData*);
typedef NPError (*NPP_DestroyProcPtr)(NPP, NPSavedData**);
typedef NPError (*NPP_SetWindowProcPtr)(NPP, NPWindow*);
typedef NPError (*NPP_NewStreamProcPtr)(NPP, NPMIMEType, NPStream*, NPBool, uint16_t*);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP, NPStream*, NPReason);
typedef void (*NPP_StreamAsFileProcPtr)(NPP, NPStream*, const char*);
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP, NPStream*);
typedef int32_t (*NPP_WriteProcPtr)(NPP, NPStream*, int32_t, int32_t, void*);
typedef void (*NPP_PrintProcPtr)(NPP, NPPrint*);
typedef int16_t (*NPP_HandleEventProcPtr)(NPP, void*);
typedef void (*NPP_URLNotifyProcPtr)(NPP, const char*, NPReason, void*);
typedef NPError (*NPP_GetValueProcPtr)(NPP, NPPVariable, void*);
typedef NPError (*NPP_SetValueProcPtr)(NPP, NPNVariable, void*);
typedef NPBool (*NPP_GotFocusPtr)(NPP, int);
typedef void (*NPP_LostFocusPtr)(NPP);
typedef void (*NPP_URLRedirectNotifyPtr)(NPP, const char*, int32_t, void*);
typedef NPError (*NPP_ClearSiteDataPtr)(const char*, uint64_t, uint64_t);
typedef char** (*NPP_GetSitesWithDataPtr)(void);
typedef void (*NPP_DidCompositePtr)(NPP);

// The browser declares size, and fillEntryPoints refuses a table that ends before setvalue. With
// 8-byte pointers setvalue lies at 112, so 120 bytes are the minimum; gotfocus needs 128 and is
// skipped in a table of 120.
struct NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    // A data pointer, set to null; its slot keeps getvalue at the right offset.
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPP_GotFocusPtr gotfocus;
    NPP_LostFocusPtr lostfocus;
    NPP_URLRedirectNotifyPtr urlredirectnotify;
    NPP_ClearSiteDataPtr clearsitedata;
    NPP_GetSitesWithDataPtr getsiteswithdata;
    NPP_DidCompositePtr didComposite;
};

// Holds the place of a function pointer, which has the same size as void* on Unix. Give an entry
// its real signature before calling it.
typedef void* NPN_AnyProcPtr; // entries this plug-in never calls
typedef NPError (*NPN_GetValueProcPtr)(NPP, NPNVariable, void*);
typedef NPError (*NPN_SetValueProcPtr)(NPP, NPPVariable, void*);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8*);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject*);
typedef bool (*NPN_InvokeProcPtr)(NPP, NPObject*, NPIdentifier, const NPVariant*, uint32_t, NPVariant*);
typedef bool (*NPN_GetPropertyProcPtr)(NPP, NPObject*, NPIdentifier, NPVariant*);
typedef bool (*NPN_HasPropertyProcPtr)(NPP, NPObject*, NPIdentifier);
typedef bool (*NPN_HasMethodProcPtr)(NPP, NPObject*, NPIdentifier);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant*);

// NP_Initialize copies sizeof this struct after checking that the browser's table reaches
// releasevariantvalue, 320 bytes with 8-byte pointers. An entry added below that one needs the
// check moved to it, or the copy could read past the browser's table.
struct NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_AnyProcPtr geturl;
    NPN_AnyProcPtr posturl;
    NPN_AnyProcPtr requestread;
    NPN_AnyProcPtr newstream;
    NPN_AnyProcPtr write;
    NPN_AnyProcPtr destroystream;
    NPN_AnyProcPtr status;
    NPN_AnyProcPtr uagent;
    NPN_AnyProcPtr memalloc;
    NPN_AnyProcPtr memfree;
    NPN_AnyProcPtr memflush;
    NPN_AnyProcPtr reloadplugins;
    NPN_AnyProcPtr getJavaEnv;
    NPN_AnyProcPtr getJavaPeer;
    NPN_AnyProcPtr geturlnotify;
    NPN_AnyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_AnyProcPtr invalidaterect;
    NPN_AnyProcPtr invalidateregion;
    NPN_AnyProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_AnyProcPtr getstringidentifiers;
    NPN_AnyProcPtr getintidentifier;
    NPN_AnyProcPtr identifierisstring;
    NPN_AnyProcPtr utf8fromidentifier;
    NPN_AnyProcPtr intfromidentifier;
    NPN_AnyProcPtr createobject;
    NPN_AnyProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_AnyProcPtr invokeDefault;
    NPN_AnyProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_AnyProcPtr setproperty;
    NPN_AnyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
};

// The exports a Unix browser looks up by name.
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
// The plug-in ignores the first argument and writes its answer through the last.
typedef NPError (*NP_GetValueFunc)(void*, NPPVariable, void*);
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs*, NPPluginFuncs*);
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs*);
typedef NPError (*NP_ShutdownFunc)(void);
}

// A table is usable up to an entry when its declared size covers that whole entry.
#define LK_NP_TABLE_HOLDS(table, member) \
    (size_t((table)->size) >= offsetof(std::remove_pointer_t<decltype(table)>, member) + sizeof((table)->member))
