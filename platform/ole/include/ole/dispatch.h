// Dispatch tables: a dispatch interface's description with one handler per
// member, answering GetIDsOfNames and Invoke for the object that owns it.
//
// Invoke checks the call against the description: by-value arguments are
// coerced to the declared type (VariantChangeType), by-reference ones are
// taken only of exactly VT_BYREF | the declared type. Refusals answer the
// DISP_E_ codes with the refused argument's position in rgvarg in
// *argError; a handler's DispException becomes DISP_E_EXCEPTION with its
// text in EXCEPINFO. The table is filled before the object is published and
// read-only afterwards, so Invoke takes no lock: a member may run while
// another thread calls the object.
#pragma once

#include <ole/interfaces.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvole {

// Thrown by a handler to fail its call with DISP_E_EXCEPTION.
struct DispException {
    SCODE code = E_FAIL;
    std::string description;
};

// The arguments of one call in declared order, already checked.
class QV_EXPORT DispCall {
public:
    DispCall(WORD flags, VARIANT* args, UINT count, VARIANT* result)
        : flags_(flags), args_(args), count_(count), result_(result) {}

    WORD flags() const { return flags_; }
    bool isPut() const { return flags_ & DISPATCH_PROPERTYPUT; }
    UINT count() const { return count_; }
    VARIANT& arg(UINT i) { return args_[i]; }
    // An optional parameter that the caller left out.
    bool missing(UINT i) const { return i >= count_ || (args_[i].vt == VT_ERROR && args_[i].scode == DISP_E_PARAMNOTFOUND); }

    // By-value arguments (the put value of a property is argument 0).
    LONG Long(UINT i) const { return args_[i].vt == VT_I4 ? args_[i].lVal : 0; }
    std::string Text(UINT i) const { return args_[i].vt == VT_BSTR ? Utf8FromBstr(args_[i].bstrVal) : std::string(); }
    // By-reference arguments: the caller's storage; null when left out.
    LONG* LongRef(UINT i) { return missing(i) ? nullptr : args_[i].plVal; }
    BSTR* BstrRef(UINT i) { return missing(i) ? nullptr : args_[i].pbstrVal; }
    VARIANT* VariantRef(UINT i) { return missing(i) ? nullptr : args_[i].pvarVal; }

    // The result; ignored when the caller wants none.
    void ReturnLong(LONG v);
    void ReturnBool(bool v);
    void ReturnText(std::string_view text);
    VARIANT* result() { return result_; }

private:
    WORD flags_;
    VARIANT* args_;
    UINT count_;
    VARIANT* result_;
};

// `object` is the pointer the owner passes to Invoke.
using DispHandler = std::function<void(void* object, DispCall& call)>;

class QV_EXPORT DispatchTable {
public:
    DispatchTable(IID iid, std::string name, std::string help = {}, DWORD flags = QV_TYPEFLAG_DISPATCHABLE);
    DispatchTable(const DispatchTable&) = delete;
    DispatchTable& operator=(const DispatchTable&) = delete;

    // A member and its handler; a property's handler serves get and put
    // (DispCall::isPut). Event interfaces add members without handlers.
    DispatchTable& Add(MemberDesc member, DispHandler handler = {});

    const InterfaceDesc& Desc() const { return desc_; }
    // DISPID_UNKNOWN when no member has the name (any letter case).
    DISPID Find(std::u16string_view name) const;
    DISPID Find(std::string_view name) const;

    HRESULT GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) const;
    HRESULT Invoke(void* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                   UINT* argError) const;

private:
    HRESULT CheckArguments(const MemberDesc& m, WORD flags, const DISPPARAMS& p, VARIANT* args, UINT* argError) const;

    InterfaceDesc desc_;
    std::vector<DispHandler> handlers_;
    std::unordered_map<std::string, size_t> byName_;  // lower-case name
    std::unordered_map<DISPID, size_t> byId_;
};

// The stock Error event (DISPID_ERROREVENT) of a control's event interface.
QV_EXPORT MemberDesc StockErrorEvent();

// Lower-case ASCII letters of a name; other units kept.
QV_EXPORT std::string FoldName(std::u16string_view name);
QV_EXPORT std::string FoldName(std::string_view name);

}  // namespace qvole
