// Automation values of libqvole: result codes, GUIDs, BSTR texts, VARIANTs
// and one-dimensional safe arrays.
//
// Ownership: a VARIANT owns its BSTR or array unless VT_BYREF is set;
// VariantClear frees what it owns. A BSTR comes from SysAlloc* and goes back
// through SysFreeString (null is allowed everywhere and is the empty text).
// A safe array owns its elements: destroying an array of BSTR or VARIANT
// frees each element.
#pragma once

#include <win32/export.h>
#include <win32/types.h>

#include <cstddef>
#include <cstdint>

typedef int32_t HRESULT;
typedef int32_t SCODE;
typedef int32_t DISPID;
typedef uint32_t LCID;
typedef uint16_t VARTYPE;
typedef int16_t VARIANT_BOOL;
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

#define QV_HR(x) ((HRESULT)(uint32_t)(x))
#define SUCCEEDED(hr) ((HRESULT)(hr) >= 0)
#define FAILED(hr) ((HRESULT)(hr) < 0)

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL QV_HR(0x80004001u)
#define E_NOINTERFACE QV_HR(0x80004002u)
#define E_POINTER QV_HR(0x80004003u)
#define E_FAIL QV_HR(0x80004005u)
#define E_UNEXPECTED QV_HR(0x8000FFFFu)
#define E_OUTOFMEMORY QV_HR(0x8007000Eu)
#define E_INVALIDARG QV_HR(0x80070057u)
#define DISP_E_UNKNOWNINTERFACE QV_HR(0x80020001u)
#define DISP_E_MEMBERNOTFOUND QV_HR(0x80020003u)
#define DISP_E_PARAMNOTFOUND QV_HR(0x80020004u)
#define DISP_E_TYPEMISMATCH QV_HR(0x80020005u)
#define DISP_E_UNKNOWNNAME QV_HR(0x80020006u)
#define DISP_E_NONAMEDARGS QV_HR(0x80020007u)
#define DISP_E_BADVARTYPE QV_HR(0x80020008u)
#define DISP_E_EXCEPTION QV_HR(0x80020009u)
#define DISP_E_OVERFLOW QV_HR(0x8002000Au)
#define DISP_E_BADINDEX QV_HR(0x8002000Bu)
#define DISP_E_ARRAYISLOCKED QV_HR(0x8002000Du)
#define DISP_E_BADPARAMCOUNT QV_HR(0x8002000Eu)
#define DISP_E_PARAMNOTOPTIONAL QV_HR(0x8002000Fu)
#define CONNECT_E_NOCONNECTION QV_HR(0x80040200u)
#define CONNECT_E_CANNOTCONNECT QV_HR(0x80040202u)
#define CLASS_E_NOAGGREGATION QV_HR(0x80040110u)
#define CLASS_E_CLASSNOTAVAILABLE QV_HR(0x80040111u)
#define REGDB_E_CLASSNOTREG QV_HR(0x80040154u)
#define CO_E_CLASSSTRING QV_HR(0x800401F3u)
#define CO_E_DLLNOTFOUND QV_HR(0x800401F8u)
#define CO_E_ERRORINDLL QV_HR(0x800401F9u)
#define SELFREG_E_TYPELIB QV_HR(0x80040200u)
#define SELFREG_E_CLASS QV_HR(0x80040201u)

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

enum : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_BSTR = 8,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UI1 = 17,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0x0FFF,
};

// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

// One dimension only; cbElements and pvData describe the element block.
struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    VARTYPE vt;
    SAFEARRAYBOUND rgsabound[1];
};

struct VARIANT {
    VARTYPE vt;
    WORD wReserved1, wReserved2, wReserved3;
    union {
        LONG lVal;
        SHORT iVal;
        BYTE bVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        BSTR bstrVal;
        SAFEARRAY* parray;
        LONG* plVal;
        SHORT* piVal;
        BYTE* pbVal;
        VARIANT_BOOL* pboolVal;
        SCODE* pscode;
        BSTR* pbstrVal;
        SAFEARRAY** pparray;
        VARIANT* pvarVal;
        void* byref;
    };
};
typedef VARIANT VARIANTARG;

// Arguments of one dispatch call, last argument first (rgvarg[0] is the
// last one); named arguments come first in rgvarg.
struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};

// Filled by Invoke when it answers DISP_E_EXCEPTION; the caller frees the
// texts with ClearExcepInfo.
struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    SCODE scode;
};

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPID_UNKNOWN (-1)
#define DISPID_PROPERTYPUT (-3)
#define DISPID_ERROREVENT (-608)

// Container verbs.
#define OLEIVERB_PRIMARY 0
#define OLEIVERB_PROPERTIES (-7)

struct RECT {
    LONG left = 0, top = 0, right = 0, bottom = 0;
};
#define DISPID_ABOUTBOX (-552)

// BSTR: UTF-16 with a 32-bit byte length before the first unit and a zero
// unit after the last; zero units inside are allowed.
QV_API BSTR SysAllocString(const OLECHAR* text);
QV_API BSTR SysAllocStringLen(const OLECHAR* text, UINT units);   // text may be null: zero units
QV_API void SysFreeString(BSTR text);
QV_API UINT SysStringLen(BSTR text);                                // units; 0 for null
QV_API UINT SysStringByteLen(BSTR text);
// UTF-8 (bytes may include zeros) to a new BSTR; malformed bytes become U+FFFD.
QV_API BSTR QvBstrFromUtf8(const char* text, size_t bytes);

QV_API void VariantInit(VARIANT* v);
// Frees what the VARIANT owns and leaves VT_EMPTY; E_INVALIDARG for null.
QV_API HRESULT VariantClear(VARIANT* v);
// Deep copy (BSTR and arrays are duplicated, by-reference pointers copied);
// dest is cleared first.
QV_API HRESULT VariantCopy(VARIANT* dest, const VARIANT* src);
// Coerces src (dereferenced when by reference) into dest as `vt`; dest may
// be src. VT_EMPTY, VT_I2, VT_I4, VT_UI1, VT_BOOL, VT_BSTR and VT_VARIANT
// take the scalar types; arrays and VT_ERROR only convert to their own type.
// DISP_E_OVERFLOW out of range, DISP_E_TYPEMISMATCH otherwise; dest is left
// alone on failure.
QV_API HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt);

// Element types: VT_UI1, VT_I2, VT_I4, VT_ERROR, VT_BOOL, VT_BSTR, VT_VARIANT.
QV_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds);
QV_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements);
QV_API HRESULT SafeArrayDestroy(SAFEARRAY* array);   // DISP_E_ARRAYISLOCKED while accessed
QV_API HRESULT SafeArrayCopy(const SAFEARRAY* array, SAFEARRAY** copy);
QV_API UINT SafeArrayGetDim(const SAFEARRAY* array);
QV_API UINT SafeArrayGetElemsize(const SAFEARRAY* array);
QV_API HRESULT SafeArrayGetVartype(const SAFEARRAY* array, VARTYPE* vt);
QV_API HRESULT SafeArrayGetLBound(const SAFEARRAY* array, UINT dim, LONG* bound);
QV_API HRESULT SafeArrayGetUBound(const SAFEARRAY* array, UINT dim, LONG* bound);
QV_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
QV_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Copies one element out (a BSTR or VARIANT is duplicated) or in.
QV_API HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* index, void* value);
QV_API HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* index, const void* value);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper-case hex, 39 bytes with
// the zero) into text; CO_E_CLASSSTRING for a text of another form.
QV_API void QvGuidToText(REFGUID guid, char text[39]);
QV_API HRESULT QvGuidFromText(const char* text, GUID* guid);

QV_API void ClearExcepInfo(EXCEPINFO* info);

#ifdef __cplusplus
#include <string>
#include <string_view>

namespace qvole {

// UTF-16 units to UTF-8; a lone surrogate becomes U+FFFD.
QV_EXPORT std::string Utf8FromBstr(BSTR text);
QV_EXPORT std::string Utf8FromUtf16(const OLECHAR* text, size_t units);
inline BSTR BstrFromUtf8(std::string_view text) { return QvBstrFromUtf8(text.data(), text.size()); }
QV_EXPORT std::string GuidText(REFGUID guid);

// A VARIANT that clears itself.
class Variant : public VARIANT {
public:
    Variant() { VariantInit(this); }
    explicit Variant(LONG v) { VariantInit(this); vt = VT_I4; lVal = v; }
    explicit Variant(std::string_view text) { VariantInit(this); vt = VT_BSTR; bstrVal = BstrFromUtf8(text); }
    Variant(const Variant& other) { VariantInit(this); VariantCopy(this, &other); }
    Variant& operator=(const Variant& other) {
        if (this != &other) VariantCopy(this, &other);
        return *this;
    }
    ~Variant() { VariantClear(this); }
};

}  // namespace qvole
#endif
