// VARIANTs and one-dimensional safe arrays.
#include <ole/oletypes.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Returns 0 for unsupported types, which SafeArrayCreate uses to refuse them.
size_t ElementSize(VARTYPE vt) {
    switch (vt) {
    case VT_UI1: return 1;
    case VT_I2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_ERROR: return 4;
    case VT_BSTR: return sizeof(BSTR);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}

// The value of a by-reference VARIANT as a by-value one (not owning).
VARIANT Dereference(const VARIANT& v) {
    VARIANT out;
    VariantInit(&out);
    if (!(v.vt & VT_BYREF)) return v;
    if (!v.byref) return out;
    const VARTYPE base = VARTYPE(v.vt & ~VT_BYREF);
    if (base == VT_VARIANT) return Dereference(*v.pvarVal);
    out.vt = base;
    if (base & VT_ARRAY) {
        out.parray = *v.pparray;
        return out;
    }
    switch (base) {
    case VT_I2: out.iVal = *v.piVal; break;
    case VT_I4: out.lVal = *v.plVal; break;
    case VT_UI1: out.bVal = *v.pbVal; break;
    case VT_BOOL: out.boolVal = *v.pboolVal; break;
    case VT_ERROR: out.scode = *v.pscode; break;
    case VT_BSTR: out.bstrVal = *v.pbstrVal; break;
    default: out.vt = VT_EMPTY; break;
    }
    return out;
}

// Accepts decimal integers with optional surrounding spaces or tabs; " 42 " gives 42. "4x", "1.5"
// and blank text give a mismatch, as does an embedded null, which strtoll would silently stop at.
// A value outside the long long range gives DISP_E_OVERFLOW.
HRESULT ParseNumber(BSTR text, long long& n) {
    const std::string s = qvole::Utf8FromBstr(text);
    if (s.find('\0') != std::string::npos) return DISP_E_TYPEMISMATCH;
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) return DISP_E_TYPEMISMATCH;
    char* end = nullptr;
    errno = 0;
    n = std::strtoll(p, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) return DISP_E_TYPEMISMATCH;
    return errno == ERANGE ? DISP_E_OVERFLOW : S_OK;
}

HRESULT ToNumber(const VARIANT& v, long long& n) {
    switch (v.vt) {
    case VT_EMPTY: n = 0; return S_OK;
    case VT_I2: n = v.iVal; return S_OK;
    case VT_I4: n = v.lVal; return S_OK;
    case VT_UI1: n = v.bVal; return S_OK;
    // True becomes -1, matching VARIANT_TRUE.
    case VT_BOOL: n = v.boolVal ? -1 : 0; return S_OK;
    case VT_BSTR: return ParseNumber(v.bstrVal, n);
    default: return DISP_E_TYPEMISMATCH;
    }
}

// A VT_VARIANT target or an identical type is a plain copy. Array, VT_ERROR and VT_NULL
// conversions are refused, and a VT_EMPTY target yields empty. For a BSTR target, booleans give
// "True" or "False", numbers give decimal text such as VT_I4 -7 giving "-7", and VT_EMPTY gives an
// empty string.
HRESULT Coerce(const VARIANT& src, VARTYPE vt, VARIANT& out) {
    VariantInit(&out);
    if (vt == VT_VARIANT) return VariantCopy(&out, &src);
    if (vt == src.vt) return VariantCopy(&out, &src);
    if ((vt & VT_ARRAY) || (src.vt & VT_ARRAY) || vt == VT_ERROR || vt == VT_NULL) return DISP_E_TYPEMISMATCH;
    if (vt == VT_EMPTY) return S_OK;
    if (vt == VT_BSTR) {
        std::string text;
        if (src.vt == VT_BOOL) {
            text = src.boolVal ? "True" : "False";
        } else {
            long long n = 0;
            const HRESULT hr = ToNumber(src, n);
            if (FAILED(hr)) return hr;
            if (src.vt != VT_EMPTY) text = std::to_string(n);
        }
        out.vt = VT_BSTR;
        out.bstrVal = qvole::BstrFromUtf8(text);
        return out.bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    // Numeric targets are range-checked. BSTR "300" to VT_UI1 and 40000 to VT_I2 both overflow,
    // while any nonzero value becomes VARIANT_TRUE.
    long long n = 0;
    const HRESULT hr = ToNumber(src, n);
    if (FAILED(hr)) return hr;
    switch (vt) {
    case VT_I2:
        if (n < SHRT_MIN || n > SHRT_MAX) return DISP_E_OVERFLOW;
        out.iVal = SHORT(n);
        break;
    case VT_I4:
        if (n < INT32_MIN || n > INT32_MAX) return DISP_E_OVERFLOW;
        out.lVal = LONG(n);
        break;
    case VT_UI1:
        if (n < 0 || n > 255) return DISP_E_OVERFLOW;
        out.bVal = BYTE(n);
        break;
    case VT_BOOL: out.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE; break;
    default: return DISP_E_BADVARTYPE;
    }
    // The type is set only after the value fits, so a failure leaves `out` as VT_EMPTY.
    out.vt = vt;
    return S_OK;
}

// Offsets are relative to the lower bound, computed in 64 bits so the subtraction cannot overflow
// LONG. With lower bound 1 and 3 elements, indexes 1 to 3 give offsets 0, cb and 2cb.
bool ValidIndex(const SAFEARRAY* a, const LONG* index, size_t& offset) {
    if (!a || !index) return false;
    const long long i = (long long)*index - a->rgsabound[0].lLbound;
    if (i < 0 || i >= (long long)a->rgsabound[0].cElements) return false;
    offset = size_t(i) * a->cbElements;
    return true;
}

}  // namespace

void VariantInit(VARIANT* v) {
    if (!v) return;
    // Zeroing the whole structure leaves every pointer member null.
    std::memset(v, 0, sizeof *v);
    v->vt = VT_EMPTY;
}

// By-reference variants own nothing and are only reset. An array that cannot be destroyed, for
// example because it is locked, returns the failure and leaves the variant unchanged.
HRESULT VariantClear(VARIANT* v) {
    if (!v) return E_INVALIDARG;
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                const HRESULT hr = SafeArrayDestroy(v->parray);
                if (FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        }
    }
    VariantInit(v);
    return S_OK;
}

// BSTRs and arrays are deep-copied, while by-reference values copy only the pointer. The new value
// is built completely before dest is cleared, so a failed allocation leaves dest unchanged.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
    if (!dest || !src) return E_INVALIDARG;
    VARIANT copy = *src;
    if (!(src->vt & VT_BYREF)) {
        if ((src->vt & VT_ARRAY) && src->parray) {
            const HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
            if (FAILED(hr)) return hr;
        } else if (src->vt == VT_BSTR && src->bstrVal) {
            copy.bstrVal = SysAllocStringLen(src->bstrVal, SysStringLen(src->bstrVal));
            if (!copy.bstrVal) return E_OUTOFMEMORY;
        }
    }
    if (dest != src) VariantClear(dest);
    *dest = copy;
    return S_OK;
}

// By-reference targets are refused, and so is a source with flag bits other than array or
// by-reference. The conversion goes into a temporary, and dest is cleared only on success.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT, VARTYPE vt) {
    if (!dest || !src) return E_INVALIDARG;
    if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
    if (!(src->vt & VT_ARRAY) && (src->vt & VT_TYPEMASK) != src->vt && !(src->vt & VT_BYREF))
        return DISP_E_BADVARTYPE;
    VARIANT out;
    const HRESULT hr = Coerce(Dereference(*src), vt, out);
    if (FAILED(hr)) return hr;
    VariantClear(dest);
    *dest = out;
    return S_OK;
}

// Only one dimension is supported. calloc zeroes the data, so BSTR elements start null and VARIANT
// elements start VT_EMPTY. Zero elements leave pvData null.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, const SAFEARRAYBOUND* bounds) {
    const size_t size = ElementSize(vt);
    if (dims != 1 || !bounds || !size) return nullptr;
    auto* a = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
    if (!a) return nullptr;
    a->cDims = 1;
    a->cbElements = ULONG(size);
    a->vt = vt;
    a->rgsabound[0] = bounds[0];
    const size_t n = bounds[0].cElements;
    if (n) {
        a->pvData = std::calloc(n, size);
        if (!a->pvData) {
            std::free(a);
            return nullptr;
        }
    }
    return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) {
    // SAFEARRAYBOUND holds the element count first, then the lower bound.
    const SAFEARRAYBOUND b{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
    if (!a) return S_OK;
    // A locked array is refused. BSTR and VARIANT elements are freed before the buffer.
    if (a->cLocks) return DISP_E_ARRAYISLOCKED;
    const size_t n = a->pvData ? a->rgsabound[0].cElements : 0;
    if (a->vt == VT_BSTR)
        for (size_t i = 0; i < n; ++i) SysFreeString(static_cast<BSTR*>(a->pvData)[i]);
    if (a->vt == VT_VARIANT)
        for (size_t i = 0; i < n; ++i) VariantClear(&static_cast<VARIANT*>(a->pvData)[i]);
    std::free(a->pvData);
    std::free(a);
    return S_OK;
}

HRESULT SafeArrayCopy(const SAFEARRAY* a, SAFEARRAY** copy) {
    if (!a || !copy) return E_INVALIDARG;
    // The copy gets the same type and bounds. BSTR and VARIANT elements are deep-copied through
    // SafeArrayPutElement, and other types are copied as raw bytes.
    SAFEARRAY* c = SafeArrayCreate(a->vt, 1, a->rgsabound);
    if (!c) return E_OUTOFMEMORY;
    const size_t n = a->rgsabound[0].cElements;
    for (size_t i = 0; i < n && a->pvData; ++i) {
        const LONG index = LONG(a->rgsabound[0].lLbound + i);
        const void* from = static_cast<const char*>(a->pvData) + i * a->cbElements;
        if (a->vt == VT_BSTR) {
            SafeArrayPutElement(c, &index, *static_cast<const BSTR*>(from));
        } else if (a->vt == VT_VARIANT) {
            SafeArrayPutElement(c, &index, from);
        } else {
            std::memcpy(static_cast<char*>(c->pvData) + i * c->cbElements, from, a->cbElements);
        }
    }
    *copy = c;
    return S_OK;
}

UINT SafeArrayGetDim(const SAFEARRAY* a) { return a ? a->cDims : 0; }
UINT SafeArrayGetElemsize(const SAFEARRAY* a) { return a ? a->cbElements : 0; }

HRESULT SafeArrayGetVartype(const SAFEARRAY* a, VARTYPE* vt) {
    if (!a || !vt) return E_INVALIDARG;
    *vt = a->vt;
    return S_OK;
}

HRESULT SafeArrayGetLBound(const SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    // Only dimension 1 exists.
    if (dim != 1 || a->cDims != 1) return DISP_E_BADINDEX;
    *bound = a->rgsabound[0].lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(const SAFEARRAY* a, UINT dim, LONG* bound) {
    if (!a || !bound) return E_INVALIDARG;
    if (dim != 1 || a->cDims != 1) return DISP_E_BADINDEX;
    *bound = LONG(a->rgsabound[0].lLbound + (long long)a->rgsabound[0].cElements - 1);
    return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
    if (!a || !data) return E_INVALIDARG;
    // Each access raises cLocks, which SafeArrayDestroy checks, so every access needs a matching
    // unaccess.
    ++a->cLocks;
    *data = a->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) {
    if (!a) return E_INVALIDARG;
    if (!a->cLocks) return E_UNEXPECTED;
    --a->cLocks;
    return S_OK;
}

// BSTR and VARIANT elements are returned as new copies the caller owns, and other types as
// cbElements raw bytes. An out-of-range index gives DISP_E_BADINDEX.
HRESULT SafeArrayGetElement(SAFEARRAY* a, const LONG* index, void* value) {
    size_t offset = 0;
    if (!value) return E_INVALIDARG;
    if (!ValidIndex(a, index, offset)) return DISP_E_BADINDEX;
    const char* at = static_cast<const char*>(a->pvData) + offset;
    if (a->vt == VT_BSTR) {
        const BSTR s = *reinterpret_cast<const BSTR*>(at);
        *static_cast<BSTR*>(value) = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        return S_OK;
    }
    if (a->vt == VT_VARIANT) {
        VariantInit(static_cast<VARIANT*>(value));
        return VariantCopy(static_cast<VARIANT*>(value), reinterpret_cast<const VARIANT*>(at));
    }
    std::memcpy(value, at, a->cbElements);
    return S_OK;
}

// For BSTR arrays, `value` is the BSTR itself, and null stores null. The old string is freed only
// after the new copy exists. For other types, `value` points at element data, and a VARIANT is
// deep-copied over the old element.
HRESULT SafeArrayPutElement(SAFEARRAY* a, const LONG* index, const void* value) {
    size_t offset = 0;
    if (!ValidIndex(a, index, offset)) return DISP_E_BADINDEX;
    char* at = static_cast<char*>(a->pvData) + offset;
    if (a->vt == VT_BSTR) {
        const BSTR s = static_cast<const OLECHAR*>(value) ? const_cast<BSTR>(static_cast<const OLECHAR*>(value))
                                                          : nullptr;
        BSTR copy = s ? SysAllocStringLen(s, SysStringLen(s)) : nullptr;
        if (s && !copy) return E_OUTOFMEMORY;
        SysFreeString(*reinterpret_cast<BSTR*>(at));
        *reinterpret_cast<BSTR*>(at) = copy;
        return S_OK;
    }
    if (!value) return E_INVALIDARG;
    if (a->vt == VT_VARIANT) return VariantCopy(reinterpret_cast<VARIANT*>(at), static_cast<const VARIANT*>(value));
    std::memcpy(at, value, a->cbElements);
    return S_OK;
}
