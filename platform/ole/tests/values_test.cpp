// BSTR texts, VARIANT coercion and safe arrays.
#include <ole/oletypes.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using qvole::Variant;

TEST(Bstr, KeepsZerosAndLengthAndConvertsToUtf8AndBack) {
    // That is 9 bytes: a, NUL and b take one byte each, the e-acute two and the emoji four.
    // Passing the length explicitly keeps the embedded NUL.
    const std::string text("a\0b\xC3\xA9\xF0\x9F\x98\x80", 9);  // a, NUL, b, e-acute, an emoji
    BSTR s = QvBstrFromUtf8(text.data(), text.size());
    ASSERT_NE(s, nullptr);
    // The text becomes 6 UTF-16 units: a, NUL, b, e-acute and a surrogate pair, which is 12 bytes.
    EXPECT_EQ(SysStringLen(s), 6u);  // the emoji takes a surrogate pair
    EXPECT_EQ(SysStringByteLen(s), 12u);
    EXPECT_EQ(s[1], u'\0');
    EXPECT_EQ(s[6], u'\0');  // terminated
    EXPECT_EQ(qvole::Utf8FromBstr(s), text);
    SysFreeString(s);
    // A null BSTR counts as empty text.
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(qvole::Utf8FromBstr(nullptr), "");
}

TEST(Bstr, MalformedInputBecomesTheReplacementCharacter) {
    // Each unpaired surrogate turns into U+FFFD, and the others are kept.
    const OLECHAR lone[] = {u'x', 0xD800, u'y', 0xDC00};
    EXPECT_EQ(qvole::Utf8FromUtf16(lone, 4), "x\xEF\xBF\xBDy\xEF\xBF\xBD");
    // The literal is split in two so that "a" is not read as a further hex digit of the \xFF
    // escape.
    BSTR s = qvole::BstrFromUtf8("\xFF" "a\xC3");  // a stray byte and a cut sequence
    ASSERT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(s[0], 0xFFFD);
    EXPECT_EQ(s[1], u'a');
    EXPECT_EQ(s[2], 0xFFFD);
    SysFreeString(s);
}

// Sets the value field only for the listed types. Any other type, such as VT_NULL, gets its vt
// alone.
Variant Of(VARTYPE vt, long long n) {
    Variant v;
    v.vt = vt;
    if (vt == VT_I2) v.iVal = SHORT(n);
    if (vt == VT_I4) v.lVal = LONG(n);
    if (vt == VT_UI1) v.bVal = BYTE(n);
    if (vt == VT_BOOL) v.boolVal = n ? VARIANT_TRUE : VARIANT_FALSE;
    if (vt == VT_ERROR) v.scode = SCODE(n);
    return v;
}

struct Coercion {
    const char* name;
    Variant from;
    VARTYPE to;
    HRESULT hr;
    long long value;   // numeric result
    const char* text;  // VT_BSTR result
};

TEST(Variant, ChangeTypeCoercesScalarsAndRefusesTheRest) {
    // 32767 fits a SHORT while 32768 overflows. A true BOOL becomes -1, and any nonzero I4 becomes
    // VARIANT_TRUE (-1). EMPTY becomes 0. Text around a number may carry spaces, but "4x" is
    // refused, and 11 digits overflow an I4.
    const Coercion cases[] = {
        {"I2 to I4", Of(VT_I2, -1), VT_I4, S_OK, -1, nullptr},
        {"I4 to I2", Of(VT_I4, 32767), VT_I2, S_OK, 32767, nullptr},
        {"I4 to I2 overflow", Of(VT_I4, 32768), VT_I2, DISP_E_OVERFLOW, 0, nullptr},
        {"I4 to UI1 negative", Of(VT_I4, -1), VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
        {"UI1 to I4", Of(VT_UI1, 200), VT_I4, S_OK, 200, nullptr},
        {"BOOL to I4", Of(VT_BOOL, 1), VT_I4, S_OK, -1, nullptr},
        {"I4 to BOOL", Of(VT_I4, 5), VT_BOOL, S_OK, -1, nullptr},
        {"EMPTY to I4", Variant(), VT_I4, S_OK, 0, nullptr},
        {"text to I4", Variant(std::string_view(" 42 ")), VT_I4, S_OK, 42, nullptr},
        {"bad text to I4", Variant(std::string_view("4x")), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"big text to I4", Variant(std::string_view("99999999999")), VT_I4, DISP_E_OVERFLOW, 0, nullptr},
        {"I4 to text", Of(VT_I4, -7), VT_BSTR, S_OK, 0, "-7"},
        {"BOOL to text", Of(VT_BOOL, 0), VT_BSTR, S_OK, 0, "False"},
        {"ERROR to I4", Of(VT_ERROR, 5), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"NULL to I4", Of(VT_NULL, 0), VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
        {"I4 to ERROR", Of(VT_I4, 5), VT_ERROR, DISP_E_TYPEMISMATCH, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The destination starts as I4 1234, so a failed call can be shown to leave it untouched.
        Variant out = Of(VT_I4, 1234);
        EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr);
        if (FAILED(c.hr)) {
            EXPECT_EQ(out.vt, VT_I4);  // left alone
            EXPECT_EQ(out.lVal, 1234);
            continue;
        }
        ASSERT_EQ(out.vt, c.to);
        if (c.to == VT_BSTR) { EXPECT_EQ(qvole::Utf8FromBstr(out.bstrVal), c.text); }
        if (c.to == VT_I4) { EXPECT_EQ(out.lVal, c.value); }
        if (c.to == VT_I2) { EXPECT_EQ(out.iVal, c.value); }
        // VARIANT_TRUE is -1, which matches the value -1 in the BOOL rows.
        if (c.to == VT_BOOL) { EXPECT_EQ(out.boolVal, c.value); }
    }
}

TEST(Variant, ChangeTypeReadsThroughReferencesAndInPlace) {
    SHORT s = -3;
    Variant ref;
    ref.vt = VT_BYREF | VT_I2;
    ref.piVal = &s;
    Variant out;
    // The source is read through its pointer, so the SHORT behind it is converted.
    ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(qvole::Utf8FromBstr(out.bstrVal), "-3");
    // Source and destination are the same variant here.
    ASSERT_EQ(VariantChangeType(&out, &out, 0, VT_I4), S_OK);  // frees the text it replaces
    EXPECT_EQ(out.vt, VT_I4);
    EXPECT_EQ(out.lVal, -3);
}

TEST(Variant, CopyDuplicatesTextsAndArrays) {
    Variant a(std::string_view("text"));
    Variant b = a;
    // Different pointers show the copy made its own string and its own array.
    EXPECT_NE(a.bstrVal, b.bstrVal);
    EXPECT_EQ(qvole::Utf8FromBstr(b.bstrVal), "text");
    Variant arr;
    arr.vt = VT_ARRAY | VT_UI1;
    arr.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
    Variant arr2 = arr;
    ASSERT_NE(arr2.parray, arr.parray);
    EXPECT_EQ(arr2.parray->rgsabound[0].cElements, 3u);
}

TEST(SafeArray, BoundsElementsAndLocking) {
    // A lower bound of 5 with 3 elements gives an upper bound of 7, so index 8 is past the end and
    // 4 is before the start.
    SAFEARRAY* a = SafeArrayCreateVector(VT_I4, 5, 3);
    ASSERT_NE(a, nullptr);
    LONG lb = 0, ub = 0;
    EXPECT_EQ(SafeArrayGetLBound(a, 1, &lb), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a, 1, &ub), S_OK);
    EXPECT_EQ(lb, 5);
    EXPECT_EQ(ub, 7);
    EXPECT_EQ(SafeArrayGetLBound(a, 2, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElemsize(a), 4u);
    EXPECT_EQ(SafeArrayGetDim(a), 1u);
    LONG value = 99, index = 7;
    EXPECT_EQ(SafeArrayPutElement(a, &index, &value), S_OK);
    index = 8;
    EXPECT_EQ(SafeArrayPutElement(a, &index, &value), DISP_E_BADINDEX);
    index = 4;
    EXPECT_EQ(SafeArrayGetElement(a, &index, &value), DISP_E_BADINDEX);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(a, &data), S_OK);
    EXPECT_EQ(static_cast<LONG*>(data)[2], 99);
    // AccessData locks the array, and a locked array cannot be destroyed until UnaccessData
    // releases it.
    EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(a), S_OK);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);

    // Arrays of by-reference elements are refused.
    EXPECT_EQ(SafeArrayCreateVector(VT_I4 | VT_BYREF, 0, 1), nullptr);
    SAFEARRAY* empty = SafeArrayCreateVector(VT_UI1, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SafeArrayGetUBound(empty, 1, &ub), S_OK);
    // With no elements, the upper bound is the lower bound minus one: 0-1 = -1.
    EXPECT_EQ(ub, -1);
    SafeArrayDestroy(empty);
}

TEST(SafeArray, OwnsItsTexts) {
    SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 2);
    BSTR s = qvole::BstrFromUtf8("one");
    LONG index = 1;
    // PutElement stores its own copy of the string, so the caller's string can be freed right
    // away. GetElement returns a further copy that the caller must free.
    ASSERT_EQ(SafeArrayPutElement(a, &index, s), S_OK);
    SysFreeString(s);
    BSTR back = nullptr;
    ASSERT_EQ(SafeArrayGetElement(a, &index, &back), S_OK);
    EXPECT_EQ(qvole::Utf8FromBstr(back), "one");
    SysFreeString(back);
    EXPECT_EQ(SafeArrayDestroy(a), S_OK);  // the sanitizer preset sees a leak otherwise
}

TEST(Guid, TextRoundTripAndRefusals) {
    const GUID g = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // GuidText writes uppercase hex inside braces, and parsing accepts lowercase as well.
    EXPECT_EQ(qvole::GuidText(g), "{01234567-89AB-CDEF-0123-456789ABCDEF}");
    GUID back{};
    ASSERT_EQ(QvGuidFromText("{01234567-89ab-cdef-0123-456789abcdef}", &back), S_OK);
    EXPECT_EQ(back, g);
    // Refused inputs: empty text, missing braces, a non-hex digit, a wrong separator and trailing
    // characters.
    for (const char* bad : {"", "01234567-89AB-CDEF-0123-456789ABCDEF", "{01234567-89AB-CDEF-0123-456789ABCDEG}",
                            "{01234567-89AB-CDEF+0123-456789ABCDEF}", "{01234567-89AB-CDEF-0123-456789ABCDEF}x"})
        EXPECT_EQ(QvGuidFromText(bad, &back), CO_E_CLASSSTRING) << bad;
}

}  // namespace
