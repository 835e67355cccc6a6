// Dispatch tables: name lookup and argument checks of Invoke.
#include <ole/dispatch.h>

#include <memory>

namespace qvole {

namespace {

// Up to this many converted arguments live on the stack; larger members get a heap array.
constexpr UINT kInlineArgs = 16;

// Does nothing when the caller passed no EXCEPINFO. Otherwise it zeroes the structure so unset
// fields are null, then stores the code and newly allocated BSTRs that the caller frees.
void Fill(EXCEPINFO* info, SCODE code, const std::string& text, const std::string& source) {
    if (!info) return;
    *info = EXCEPINFO{};
    info->scode = code;
    info->bstrDescription = BstrFromUtf8(text);
    info->bstrSource = BstrFromUtf8(source);
}

}  // namespace

// Lowercases only ASCII A–Z, so "Caption" and "CAPTION" both give "caption". Other ASCII units are
// kept as bytes, and each non-ASCII unit is converted by Utf8FromUtf16 on its own.
std::string FoldName(std::u16string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char16_t c : name) {
        if (c >= 'A' && c <= 'Z') c = char16_t(c + 32);
        if (c < 0x80) {
            out += char(c);
        } else {
            out += Utf8FromUtf16(&c, 1);
        }
    }
    return out;
}

// Folds ASCII bytes the same way as the UTF-16 overload, so table keys built from narrow names
// match lookups made with UTF-16 names.
std::string FoldName(std::string_view name) {
    std::string out(name);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c + 32);
    return out;
}

// Does nothing when the caller wants no result. The old result is cleared first, so a previous
// BSTR is freed.
void DispCall::ReturnLong(LONG v) {
    if (!result_) return;
    VariantClear(result_);
    result_->vt = VT_I4;
    result_->lVal = v;
}

void DispCall::ReturnBool(bool v) {
    if (!result_) return;
    VariantClear(result_);
    result_->vt = VT_BOOL;
    result_->boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
}

void DispCall::ReturnText(std::string_view text) {
    if (!result_) return;
    VariantClear(result_);
    result_->vt = VT_BSTR;
    result_->bstrVal = BstrFromUtf8(text);
}

// Parameter order and types match the arguments COleControl::FireError builds.
MemberDesc StockErrorEvent() {
    return MemberDesc{DISPID_ERROREVENT,
                      "Error",
                      MemberKind::Method,
                      VT_EMPTY,
                      {{"Number", VT_I2},
                       {"Description", VT_BSTR, true},
                       {"Scode", VT_ERROR},
                       {"Source", VT_BSTR},
                       {"HelpFile", VT_BSTR},
                       {"HelpContext", VT_I4},
                       {"CancelDisplay", VT_BOOL, true}},
                      {}};
}

DispatchTable::DispatchTable(IID iid, std::string name, std::string help, DWORD flags) {
    desc_.iid = iid;
    desc_.name = std::move(name);
    desc_.help = std::move(help);
    desc_.flags = flags;
}

// Both maps store the index the member is about to take. A repeated name or id overwrites the
// earlier index, so lookups reach the last one added. Returns *this for chaining.
DispatchTable& DispatchTable::Add(MemberDesc member, DispHandler handler) {
    byName_[FoldName(std::string_view(member.name))] = desc_.members.size();
    byId_[member.id] = desc_.members.size();
    desc_.members.push_back(std::move(member));
    handlers_.push_back(std::move(handler));
    return *this;
}

DISPID DispatchTable::Find(std::u16string_view name) const {
    const auto it = byName_.find(FoldName(name));
    return it == byName_.end() ? DISPID_UNKNOWN : desc_.members[it->second].id;
}

DISPID DispatchTable::Find(std::string_view name) const {
    const auto it = byName_.find(FoldName(name));
    return it == byName_.end() ? DISPID_UNKNOWN : desc_.members[it->second].id;
}

// names[0] is the member; later names are its parameters, whose ids are their zero-based declared
// positions. Every id is preset to DISPID_UNKNOWN. For example, {"Error", "description"} against
// StockErrorEvent gives {DISPID_ERROREVENT, 1}. One unknown parameter makes the call
// DISP_E_UNKNOWNNAME, but the known ones are still filled.
HRESULT DispatchTable::GetIDsOfNames(const LPCOLESTR* names, UINT count, DISPID* ids) const {
    if (!names || !ids || !count) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (!names[0]) return E_INVALIDARG;
    const auto it = byName_.find(FoldName(std::u16string_view(names[0])));
    if (it == byName_.end()) return DISP_E_UNKNOWNNAME;
    const MemberDesc& m = desc_.members[it->second];
    ids[0] = m.id;
    HRESULT hr = S_OK;
    for (UINT i = 1; i < count; ++i) {
        const std::string want = names[i] ? FoldName(std::u16string_view(names[i])) : std::string();
        for (size_t p = 0; p < m.params.size(); ++p)
            if (FoldName(std::string_view(m.params[p].name)) == want) ids[i] = DISPID(p);
        if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

// Fills `args` (declared order) from the caller's arguments.
HRESULT DispatchTable::CheckArguments(const MemberDesc& m, WORD flags, const DISPPARAMS& p, VARIANT* args,
                                      UINT* argError) const {
    // Records the caller's rgvarg position, which is reversed from the declared order.
    auto refuse = [&](HRESULT hr, UINT position) {
        if (argError) *argError = position;
        return hr;
    };
    if (m.kind == MemberKind::Property) {
        // A put takes exactly one argument, unnamed or named DISPID_PROPERTYPUT. It is converted
        // to the property's type into args[0].
        if (flags & DISPATCH_PROPERTYPUT) {
            if (p.cArgs == 0) return DISP_E_PARAMNOTOPTIONAL;
            if (p.cArgs > 1) return DISP_E_BADPARAMCOUNT;
            if (p.cNamedArgs > 1 || (p.cNamedArgs == 1 && p.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))
                return DISP_E_NONAMEDARGS;
            const HRESULT hr = VariantChangeType(&args[0], &p.rgvarg[0], 0, m.result);
            return FAILED(hr) ? refuse(hr, 0) : S_OK;
        }
        // A property read must be a get or method call and take no arguments.
        if (!(flags & (DISPATCH_PROPERTYGET | DISPATCH_METHOD))) return DISP_E_MEMBERNOTFOUND;
        if (p.cNamedArgs) return DISP_E_NONAMEDARGS;
        return p.cArgs ? DISP_E_BADPARAMCOUNT : S_OK;
    }
    if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
    if (p.cNamedArgs) return DISP_E_NONAMEDARGS;
    // Fewer arguments than declared are allowed. Each missing trailing parameter must be optional
    // and is marked VT_ERROR with DISP_E_PARAMNOTFOUND.
    if (p.cArgs > m.params.size()) return DISP_E_BADPARAMCOUNT;
    for (UINT i = 0; i < m.params.size(); ++i) {
        const ParamDesc& want = m.params[i];
        if (i >= p.cArgs) {
            if (!want.optional) return DISP_E_PARAMNOTOPTIONAL;
            args[i].vt = VT_ERROR;
            args[i].scode = DISP_E_PARAMNOTFOUND;
            continue;
        }
        // Declared parameter i sits at rgvarg[cArgs-1-i]; with 3 arguments, parameter 0 is
        // rgvarg[2].
        const UINT position = p.cArgs - 1 - i;
        const VARIANT& given = p.rgvarg[position];
        // The caller explicitly skipped this parameter, which is accepted only when it is
        // optional.
        if (given.vt == VT_ERROR && given.scode == DISP_E_PARAMNOTFOUND) {
            if (!want.optional) return refuse(DISP_E_PARAMNOTOPTIONAL, position);
            args[i] = given;
            continue;
        }
        // A by-reference parameter must arrive as exactly VT_BYREF plus the declared type, with a
        // non-null pointer. It is kept as a shallow copy, so handler writes reach the caller.
        if (want.byRef) {
            if (given.vt != (VT_BYREF | want.vt) || !given.byref) return refuse(DISP_E_TYPEMISMATCH, position);
            args[i] = given;
            continue;
        }
        // A by-value argument is converted to the declared type; by-reference inputs are
        // dereferenced by VariantChangeType.
        const HRESULT hr = VariantChangeType(&args[i], &given, 0, want.vt);
        if (FAILED(hr)) return refuse(hr, position);
    }
    return S_OK;
}

HRESULT DispatchTable::Invoke(void* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* exception, UINT* argError) const {
    const auto it = byId_.find(id);
    // Unknown ids and members added without a handler are both reported as not found.
    if (it == byId_.end() || !handlers_[it->second]) return DISP_E_MEMBERNOTFOUND;
    const MemberDesc& m = desc_.members[it->second];
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const DISPPARAMS& p = params ? *params : none;
    // Null params count as no arguments. Inconsistent counts are refused before any array is
    // touched.
    if ((p.cArgs && !p.rgvarg) || (p.cNamedArgs && !p.rgdispidNamedArgs) || p.cNamedArgs > p.cArgs)
        return E_INVALIDARG;

    // Properties use one slot for the put value; methods use one slot per declared parameter.
    const UINT count = m.kind == MemberKind::Property ? 1 : UINT(m.params.size());
    VARIANT inlineArgs[kInlineArgs];
    std::unique_ptr<VARIANT[]> heapArgs;
    VARIANT* args = inlineArgs;
    if (count > kInlineArgs) {
        heapArgs.reset(new VARIANT[count]);
        args = heapArgs.get();
    }
    // Every slot is initialised, so the clearing loop at the end can run over all of them whatever
    // CheckArguments left.
    for (UINT i = 0; i < count; ++i) VariantInit(&args[i]);

    HRESULT hr = CheckArguments(m, flags, p, args, argError);
    if (SUCCEEDED(hr)) {
        // The result is cleared only after the arguments pass, so a refused call leaves the
        // caller's result unchanged.
        if (result) VariantClear(result);
        // A property put is seen as DISPATCH_PROPERTYPUT alone, a property get sees zero
        // arguments, and a method sees all of its slots.
        const WORD callFlags = (flags & DISPATCH_PROPERTYPUT) && m.kind == MemberKind::Property
                                   ? WORD(DISPATCH_PROPERTYPUT) : flags;
        DispCall call(callFlags, args, m.kind == MemberKind::Property && !(callFlags & DISPATCH_PROPERTYPUT) ? 0 : count,
                      result);
        // A handler's exception becomes DISP_E_EXCEPTION with the interface name as source.
        // DispException keeps its own code, other std exceptions give E_FAIL, and anything else
        // gives E_UNEXPECTED.
        try {
            handlers_[it->second](object, call);
        } catch (const DispException& e) {
            Fill(exception, e.code, e.description, desc_.name);
            hr = DISP_E_EXCEPTION;
        } catch (const std::exception& e) {
            Fill(exception, E_FAIL, e.what(), desc_.name);
            hr = DISP_E_EXCEPTION;
        } catch (...) {
            Fill(exception, E_UNEXPECTED, "unexpected exception", desc_.name);
            hr = DISP_E_EXCEPTION;
        }
    }
    for (UINT i = 0; i < count; ++i) VariantClear(&args[i]);  // by-reference ones own nothing
    return hr;
}

}  // namespace qvole
