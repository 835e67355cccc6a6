// Reference-counted interfaces of libqvole and the type descriptions that
// dispatch tables publish.
//
// Threads: none of the library's own; events may fire on any thread. Its
// locks, each a leaf taken alone and never held while a sink, a handler or
// an object's code runs: a connection point's (its sinks and cookies), an
// event sink's (its handlers), a memory property bag's (its values) and the
// container's list of loaded libraries.
//
// An object is reached across libraries only through QueryInterface by IID,
// never by a C++ cast between interfaces. QueryInterface adds a reference
// to what it hands out; every interface pointer a call returns carries one
// reference that its receiver releases.
#pragma once

#include <ole/oletypes.h>

#include <string>
#include <vector>

// Interface ids of this layer.
inline constexpr IID IID_IUnknown = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
inline constexpr IID IID_IDispatch = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
inline constexpr IID IID_IProvideClassInfo = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
inline constexpr IID IID_IConnectionPointContainer = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};
inline constexpr IID IID_IConnectionPoint = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x05}};
inline constexpr IID IID_IPropertyBag = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x06}};
inline constexpr IID IID_IPersistPropertyBag = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x07}};
inline constexpr IID IID_IClassFactory = {0x51560000, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x08}};

// ---- Type descriptions: plain data, built once by the object's library.

struct ParamDesc {
    std::string name{};
    VARTYPE vt = VT_I4;     // VT_VARIANT: any value
    bool byRef = false;     // the caller passes VT_BYREF | vt, exactly
    bool optional = false;  // may be left out or given as VT_ERROR DISP_E_PARAMNOTFOUND
};

enum class MemberKind { Method, Property };

struct MemberDesc {
    DISPID id = 0;
    std::string name{};
    MemberKind kind = MemberKind::Method;
    VARTYPE result = VT_EMPTY;  // a property's type; VT_EMPTY: a method without a result
    std::vector<ParamDesc> params{};
    std::string help{};
    std::string typeName{};  // a named alias of `result` (e.g. "OLE_HANDLE"); empty: none
};

// Interface flags.
#define QV_TYPEFLAG_HIDDEN 0x10
#define QV_TYPEFLAG_DISPATCHABLE 0x1000
// Coclass and library flags.
#define QV_TYPEFLAG_CREATABLE 0x2
#define QV_TYPEFLAG_CONTROL 0x20
#define QV_LIBFLAG_CONTROL 0x2

struct InterfaceDesc {
    IID iid{};
    std::string name{};
    std::string help{};
    DWORD flags = QV_TYPEFLAG_DISPATCHABLE;
    std::vector<MemberDesc> members;

    const MemberDesc* Find(DISPID id) const {
        for (const auto& m : members)
            if (m.id == id) return &m;
        return nullptr;
    }
};

struct CoclassDesc {
    CLSID clsid{};
    std::string name{};
    std::string help{};
    DWORD flags = QV_TYPEFLAG_CREATABLE;
    const InterfaceDesc* defaultInterface = nullptr;
    const InterfaceDesc* defaultSource = nullptr;  // the event interface
};

struct TypeLibDesc {
    GUID libid{};
    std::string name{};
    WORD major = 1, minor = 0;
    LCID lcid = 0;
    DWORD flags = 0;
    std::string helpFile{};
    std::string help{};
    std::vector<const InterfaceDesc*> interfaces;
    std::vector<const CoclassDesc*> coclasses;
};

// ---- Interfaces.

struct QV_EXPORT IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct QV_EXPORT IDispatch : IUnknown {
    // The description of the dispatch interface; lives as long as the object.
    virtual const InterfaceDesc* GetTypeInfo() = 0;
    // names[0] is a member, the rest its parameters; any letter case.
    // DISP_E_UNKNOWNNAME leaves DISPID_UNKNOWN for each unknown name.
    virtual HRESULT GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) = 0;
    // `argError` receives the position in rgvarg of a refused argument.
    virtual HRESULT Invoke(DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                           UINT* argError) = 0;

protected:
    ~IDispatch() = default;
};

struct QV_EXPORT IProvideClassInfo : IUnknown {
    virtual const CoclassDesc* GetClassInfo() = 0;
    virtual const TypeLibDesc* GetTypeLib() = 0;

protected:
    ~IProvideClassInfo() = default;
};

struct IConnectionPoint;

struct QV_EXPORT IConnectionPointContainer : IUnknown {
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;

protected:
    ~IConnectionPointContainer() = default;
};

struct QV_EXPORT IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    // The sink must answer IID_IDispatch; the cookie is never 0.
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;

protected:
    ~IConnectionPoint() = default;
};

struct QV_EXPORT IPropertyBag : IUnknown {
    // Copies the named value into `value` (cleared first); E_INVALIDARG when
    // the bag has no such value.
    virtual HRESULT Read(LPCOLESTR name, VARIANT* value) = 0;
    virtual HRESULT Write(LPCOLESTR name, const VARIANT* value) = 0;

protected:
    ~IPropertyBag() = default;
};

struct QV_EXPORT IPersistPropertyBag : IUnknown {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    virtual HRESULT InitNew() = 0;
    virtual HRESULT Load(IPropertyBag* bag) = 0;
    virtual HRESULT Save(IPropertyBag* bag, BOOL clearDirty) = 0;
    // S_OK when modified since the last save, else S_FALSE.
    virtual HRESULT IsDirty() = 0;

protected:
    ~IPersistPropertyBag() = default;
};

struct QV_EXPORT IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

namespace qvole {

// Holds one reference; releases it at the end.
template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    explicit ComPtr(T* p) : p_(p) {}  // takes the caller's reference
    ComPtr(const ComPtr& o) : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() {
        if (p_) p_->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // For out parameters: releases what it held.
    T** out() {
        *this = ComPtr();
        return &p_;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    T* detach() {
        T* p = p_;
        p_ = nullptr;
        return p;
    }

private:
    T* p_ = nullptr;
};

}  // namespace qvole
