#include <gtest/gtest.h>

#include <string>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/testutil.h"
#include "internal/cases/text.h"

namespace pel::cases {
namespace {

using testutil::Render;

const Parser& builtinParser() {
  static const Parser p = NewParser(BuiltinFields());
  return p;
}

struct ReadCase {
  const char* label;
  std::string post;
  std::string want;  // Render of the forms
};

void runTable(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Render(builtinParser().ParseAll(c.post)), c.want) << c.post;
  }
}

// The words of a note about a label that only begins like a field.
std::string nearNote(const std::string& line, const std::string& title) {
  return "note=\u201C" + line + "\u201D starts like the " + title + " but isn't that field, so it was kept as it is.\n";
}

TEST(ParseAll, WholeForms) {
  runTable({
      {"English, every field",
       "Service centre: Mirpur CSM\nExpert ID: 4411\nSR No: 24051234567\nBarcode: 5150201AA0036\n"
       "Model: RT-185 no_frost\nWithin warranty: yes\nSales date: 12-Jan-2024\nFDD: 12\nCorporate client: none\n"
       "Actual problem: Noise from back\nDetails: fan blade touching\ncover\n",
       "csm=Mirpur CSM\nexpert=4411\nsr=24051234567\nbarcode=5150201AA0036\nmodel=RT-185 no_frost\nwarranty=yes\n"
       "sales=12-Jan-2024\nsold=2024-01-12\nfdd=12\nproblem=Noise from back\ndetails=fan blade touching\ncover\n"},
      {"Bengali labels and digits",
       "সার্ভিস সেন্টার: মিরপুর\r\nএক্সপার্ট আইডি: ৪৪১১\r\nএসআর নং: ২৪০৫১২৩৪৫৬৭\r\nবারকোড: ৫১৫০২০১AA০০৩৬\r\n"
       "মডেল: আরটি ১৮৫\r\nওয়ারেন্টি: হ্যাঁ\r\nবিক্রয়ের তারিখ: ১২/০১/২০২৪\r\nসমস্যা: শব্দ করে\r\nবিস্তারিত: ফ্যান লাগছে",
       "csm=মিরপুর\nexpert=4411\nsr=24051234567\nbarcode=5150201AA0036\nmodel=আরটি 185\nwarranty=yes\n"
       "sales=12/01/2024\nsold=2024-01-12\nproblem=শব্দ করে\ndetails=ফ্যান লাগছে\nhow=either\n"},
      {"Bengali written in Latin letters",
       "Csm: Bogura\nSr: 24051234568\nBarcode: 5150201aa0040\nWarranty: ha\nProblem: thanda hoy na\nDetails: gas kom",
       "csm=Bogura\nsr=24051234568\nbarcode=5150201AA0040\nwarranty=yes\nproblem=thanda hoy na\ndetails=gas kom\n"},
      {"bullets, numbering and bold markers",
       "Please check\n• *SR*: _12345678_\n2) Model - no_frost 185\n3. Problem: noise.\n",
       "sr=12345678\nmodel=no_frost 185\nproblem=noise\nextra=Please check\n"},
      {"no key number: nothing", "Model: X\nProblem: noise\nDetails: ok", ""},
      {"no problem or details: nothing", "SR: 1234567\nModel: X\nWarranty: yes", ""},
      {"only key and problem: nothing", "SR: 1234567\nProblem: noise", ""},
      {"empty post", "", ""},
  });
}

TEST(ParseAll, SplittingIntoForms) {
  runTable({
      {"two forms, the second at its repeated Expert ID",
       "Expert ID: 101\nSR: 1111111\nBarcode: 5150201AA0036\nProblem: noise\n"
       "Expert ID: 102\nSR: 2222222\nBarcode: 5150201AA0037\nProblem: leak\n",
       "expert=101\nsr=1111111\nbarcode=5150201AA0036\nproblem=noise\n--\n"
       "expert=102\nsr=2222222\nbarcode=5150201AA0037\nproblem=leak\n"},
      {"two forms, the second at its repeated SR",
       "SR: 1111111\nExpert ID: 101\nProblem: noise\nSR: 2222222\nExpert ID: 102\nProblem: leak",
       "expert=101\nsr=1111111\nproblem=noise\n--\nexpert=102\nsr=2222222\nproblem=leak\n"},
      {"a repeated SR before any problem line: text, then the number",
       "SR: call customer first\nModel: X\nSR: 1234567\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nsrText=call customer first\n"
       "note=The form has two SR lines (\u201Ccall customer first\u201D and \u201C1234567\u201D). The number, 1234567, "
       "is "
       "used.\n"},
      {"a repeated SR before any problem line: another number", "SR: 1234567\nModel: X\nSR: 7654321\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nextra=SR: 7654321\n"
       "note=The form has two SR lines (\u201C1234567\u201D and \u201C7654321\u201D). The first is used; the second is "
       "kept with the other lines.\n"},
      {"a repeated SR with the same number", "SR: 1234567\nModel: X\nSR: 1234567 \nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\n"},
      {"labels inside the details, until an SR label starts a new form",
       "SR: 1111111\nModel: A\nProblem: noise\nDetails: checked fan\nModel: B\nProblem: again\nSR: 2222222\nModel: "
       "C\nProblem: leak",
       "sr=1111111\nmodel=A\nproblem=noise\ndetails=checked fan\nModel: B\nProblem: again\n--\n"
       "sr=2222222\nmodel=C\nproblem=leak\n"},
      {"an SR label ends the details of a form that can't finish yet",
       "Model: A\nDetails: checked fan\nSR: 1111111\nProblem: noise",
       "sr=1111111\nmodel=A\nproblem=noise\ndetails=checked fan\n"},
      {"after a complete form, a repeated Expert ID with free text joins its details",
       "Expert ID: 1\nSR: 1234567\nProblem: noise\nExpert ID: 2\ncustomer asked again\n",
       "expert=1\nsr=1234567\nproblem=noise\ndetails=Expert ID: 2\ncustomer asked again\n"},
      {"after a complete form, a part with its own SR and no problem is kept aside",
       "Expert ID: 1\nSR: 1234567\nProblem: noise\nSR: 7654321\nModel: X\n",
       "expert=1\nsr=1234567\nproblem=noise\n"
       "note=The post goes on with what looks like another complaint (7654321) that couldn't be read as a form. It's "
       "kept aside under Checks.\nleftover=SR: 7654321\nModel: X\n"},
      {"a part kept aside without anything to name it by",
       "Expert ID: 1\nSR: 1234567\nProblem: noise\nExpert ID: 2\nModel: Y\n",
       "expert=1\nsr=1234567\nproblem=noise\n"
       "note=The post goes on with what looks like another complaint that couldn't be read as a form. It's kept aside "
       "under Checks.\nleftover=Expert ID: 2\nModel: Y\n"},
      {"a part kept aside named by its problem",
       "Expert ID: 1\nSR: 1234567\nProblem: noise\nExpert ID: 2\nProblem: leak\n",
       "expert=1\nsr=1234567\nproblem=noise\n"
       "note=The post goes on with what looks like another complaint (leak) that couldn't be read as a form. It's kept "
       "aside under Checks.\nleftover=Expert ID: 2\nProblem: leak\n"},
      {"an unfinished part with no form before it is dropped", "Expert ID: 2\nModel: Y\nthanks", ""},
      {"lines before the first label go to Extra, blank ones dropped",
       "Dear sir\n\n  see below  \nSR: 1234567\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nextra=Dear sir\nextra=see below\n"},
  });
}

TEST(ParseAll, Labels) {
  const std::string x40(32, 'x'), x41(33, 'x');
  runTable({
      {"Expert name is not an Expert ID and adds no note; phone and SR date lines go to Extra",
       "Expert name: Ruviz\nSR No.: 12345678\nCustomer phone: 01712345678\nSR date: 5 May\nBarcode sticker: "
       "torn\nModel: X\nProblem: noise",
       "sr=12345678\nmodel=X\nproblem=noise\nextra=Expert name: Ruviz\nextra=Customer phone: 01712345678\n"
       "extra=SR date: 5 May\nextra=Barcode sticker: torn\n" +
           nearNote("Barcode sticker: torn", "Barcode")},
      {"Model / Type names the model", "SR: 1234567\nModel / Type: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\n"},
      {"Model / SR only begins like the model", "SR: 1234567\nModel / SR: X\nModel: Y\nProblem: noise",
       "sr=1234567\nmodel=Y\nproblem=noise\nextra=Model / SR: X\n" + nearNote("Model / SR: X", "Model")},
      {"a near label before any field joins the lines before",
       "Barcode sticker: torn\nSR: 1234567\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nextra=Barcode sticker: torn\n" +
           nearNote("Barcode sticker: torn", "Barcode")},
      {"a near label inside the details stays there", "SR: 1234567\nModel: X\nDetails: ok\nBarcode sticker: torn",
       "sr=1234567\nmodel=X\ndetails=ok\nBarcode sticker: torn\n"},
      {"a label of 40 code points still begins like the problem",
       "SR: 1234567\nModel: X\nProblem " + x40 + ": y\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nextra=Problem " + x40 + ": y\n" +
           nearNote("Problem " + x40 + ": y", "Actual problem")},
      {"a label of 41 code points names nothing", "SR: 1234567\nModel: X\nProblem " + x41 + ": y\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nextra=Problem " + x41 + ": y\n"},
      {"a label of no field goes on the problem's lines",
       "SR: 1234567\nModel: X\nProblem: noise\nCustomer says: loud at night",
       "sr=1234567\nmodel=X\nproblem=noise\ndetails=Customer says: loud at night\n"},
      {"labels in parentheses, with numbers and equals signs", "SR (new) = 1234567\nModel(s) :- X\nProblem — noise",
       "sr=1234567\nmodel=X\nproblem=noise\n"},
      {"a hyphen joining label words: Model-No", "SR: 1234567\nModel-No: ABC\nProblem: noise",
       "sr=1234567\nmodel=ABC\nproblem=noise\n"},
      {"a hyphen joining label words: Expert-ID", "Expert-ID: 12\nSR: 1234567\nProblem: noise",
       "expert=12\nsr=1234567\nproblem=noise\n"},
      {"a hyphen joining label words: Sales-Date", "SR: 1234567\nSales-Date: 12/05/2024\nProblem: noise",
       "sr=1234567\nsales=12/05/2024\nsold=2024-05-12\nproblem=noise\nhow=either\n"},
      {"a hyphen inside a value stays with the value", "SR: 1234567\nModel-X200: abc\nProblem: noise",
       "sr=1234567\nmodel=X200: abc\nproblem=noise\n"},
      {"blanks, a bullet, a dash or a number before a label",
       "  SR: 1234567\n\t\u2022 Model: X\n- Expert ID: 7\n2) Problem: noise",
       "expert=7\nsr=1234567\nmodel=X\nproblem=noise\n"},
      {"a line that starts with neither a letter, a number nor a bullet labels nothing",
       "SR: 1234567\nModel: X\n(Problem: noise)\n\"Details: x\"\nProblem: loud",
       "sr=1234567\nmodel=X\nproblem=loud\nextra=(Problem: noise)\nextra=\"Details: x\"\n"},
      {"a Bengali label first on its line", "\u09b8\u09ae\u09b8\u09cd\u09af\u09be: noise\nSR: 1234567\nModel: X",
       "sr=1234567\nmodel=X\nproblem=noise\n"},
  });
}

TEST(ParseAll, Values) {
  const std::string form = "SR: 1234567\nProblem: noise\n";
  runTable({
      {"a second model line", form + "Model: A\nModel: B",
       "sr=1234567\nmodel=A\nproblem=noise\nextra=Model: B\n"
       "note=The form has two Model lines (\u201CA\u201D and \u201CB\u201D). The first is used; the second is kept "
       "with the other lines.\n"},
      {"a second model line that says the same", form + "Model: A.\nModel:  a",
       "sr=1234567\nmodel=A.\nproblem=noise\n"},
      {"further lines of a one-line field", form + "Model: A\nsecond line\n\nthird",
       "sr=1234567\nmodel=A\nproblem=noise\nextra=second line\nextra=third\n"},
      {"empty words", form + "Model: N/A\nFDD: nil\nCorporate: -- none --\nModel: B",
       "sr=1234567\nmodel=B\nproblem=noise\n"},
      {"a minus before a digit stays", "SR: 1234567\nModel: -5\nFDD:-18\nProblem: -18C inside\nDetails: -2 at night",
       "sr=1234567\nmodel=-5\nfdd=-18\nproblem=-18C inside\ndetails=-2 at night\n"},
      {"a bullet before a minus goes", form + "Model: - -5\nFDD: \u2013 -18",
       "sr=1234567\nmodel=-5\nfdd=-18\nproblem=noise\n"},
      {"bullets go", form + "Model:- X\nFDD: \u2014 12\nCorporate: -- Acme -",
       "sr=1234567\nmodel=X\nfdd=12\ncorporate=Acme\nproblem=noise\n"},
      {"several SR numbers", "SR: 1234567, 7654321\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nsrText=1234567, 7654321\n"
       "note=The SR line has 2 numbers (1234567, 7654321). The first is used as the SR.\n"},
      {"an SR glued to letters", "SR: DHK1234567\nModel: X\nProblem: noise",
       "sr=DHK1234567\nmodel=X\nproblem=noise\nsrText=DHK1234567\n"
       "note=The SR is written with letters (DHK1234567), not as a plain number.\n"},
      {"a phone number on the SR line", "SR: 1234567 01712345678\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nsrText=1234567 01712345678\n"
       "note=The SR line has a phone number (01712345678). It isn't taken as the SR.\n"},
      {"a short number beside the SR", "SR: 1234567 / 12\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nsrText=1234567 / 12\n"
       "note=The SR line also has 12, which may be part of the SR or another number. 1234567 is used.\n"},
      {"only a short number", "SR: 123\nBarcode: 5150201AA0036\nModel: X\nProblem: noise",
       "barcode=5150201AA0036\nmodel=X\nproblem=noise\nsrText=123\n"
       "note=The SR line also has 123, too short to be an SR.\n"},
      {"an SR line with words", "SR: 1234567 urgent\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nsrText=1234567 urgent\n"},
      {"a barcode written with spaces", "Barcode: 5150201 aa 0036\nModel: X\nProblem: noise",
       "barcode=5150201AA0036\nmodel=X\nproblem=noise\n"},
      {"a barcode not of the pattern", "Barcode: 515-0201-0036\nModel: X\nProblem: noise",
       "barcode=515-0201-0036\nmodel=X\nproblem=noise\nbarcodeText=515-0201-0036\n"},
      {"a barcode line without a barcode", "SR: 1234567\nBarcode: not readable\nModel: X\nProblem: noise",
       "sr=1234567\nmodel=X\nproblem=noise\nbarcodeText=not readable\n"},
      {"a barcode with words", "Barcode: 5150201AA0036 (sticker)\nModel: X\nProblem: noise",
       "barcode=5150201AA0036\nmodel=X\nproblem=noise\nbarcodeText=5150201AA0036 (sticker)\n"},
      {"several barcodes", "Barcode: 5150201AA0036 / 5150201AA0037\nModel: X\nProblem: noise",
       "barcode=5150201AA0036\nmodel=X\nproblem=noise\nbarcodeText=5150201AA0036 / 5150201AA0037\n"
       "note=The barcode line has 2 barcodes (5150201AA0036, 5150201AA0037). The first is used.\n"},
      {"a second barcode line", "Barcode: 5150201AA0036\nModel: X\nBarcode: 5150201AA0099\nProblem: noise",
       "barcode=5150201AA0036\nmodel=X\nproblem=noise\nextra=Barcode: 5150201AA0099\n"
       "note=The form has two Barcode lines (\u201C5150201AA0036\u201D and \u201C5150201AA0099\u201D). The first is "
       "used; the second is kept with the other lines.\n"},
      {"warranty na", form + "Warranty: na",
       "sr=1234567\nwarranty=no\nproblem=noise\nwarrantyText=na\n"
       "note=The warranty answer is \u201Cna\u201D: read as no (না), but it may mean not applicable.\n"},
      {"warranty yes with more words", form + "Warranty: yes, within 1 year",
       "sr=1234567\nwarranty=yes\nproblem=noise\nwarrantyText=yes, within 1 year\n"},
      {"warranty yes but expired", form + "Warranty: yes but expired",
       "sr=1234567\nproblem=noise\nwarrantyText=yes but expired\n"},
      {"a second warranty line", form + "Warranty: yes\nWarranty: no",
       "sr=1234567\nwarranty=yes\nproblem=noise\nextra=Within warranty: no\n"
       "note=The form has two Within warranty lines (\u201Cyes\u201D and \u201Cno\u201D). The first is used; the "
       "second is kept with the other lines.\n"},
      {"sales date month first", form + "Sales date: 12/25/2024",
       "sr=1234567\nsales=12/25/2024\nsold=2024-12-25\nproblem=noise\n"
       "note=The sales date \u201C12/25/2024\u201D only makes sense month first, so it was read as 25 December 2024.\n"
       "how=month-first\n"},
      {"sales date either way", form + "Sales date: 05/06/2024",
       "sr=1234567\nsales=05/06/2024\nsold=2024-06-05\nproblem=noise\nhow=either\n"},
      {"sales date with day and month the same", form + "Sales date: 05/05/2024",
       "sr=1234567\nsales=05/05/2024\nsold=2024-05-05\nproblem=noise\n"},
      {"sales date in words", form + "Sales date: 2nd Sept, 2024",
       "sr=1234567\nsales=2nd Sept, 2024\nsold=2024-09-02\nproblem=noise\n"},
      {"no such day", form + "Sales date: 31/02/2024", "sr=1234567\nsales=31/02/2024\nproblem=noise\n"},
      {"too early", form + "Sales date: 1/1/1999", "sr=1234567\nsales=1/1/1999\nproblem=noise\n"},
      {"a second sales date", form + "Sales date: 1/1/2024\nSales date: 2/1/2024",
       "sr=1234567\nsales=1/1/2024\nsold=2024-01-01\nproblem=noise\nextra=Sales date: 2/1/2024\n"
       "note=The form has two Sales date lines (\u201C1/1/2024\u201D and \u201C2/1/2024\u201D). The first is used; the "
       "second is kept with the other lines.\n"},
      {"two problem lines", "SR: 1234567\nModel: X\nProblem: noise\nProblem: leak.",
       "sr=1234567\nmodel=X\nproblem=noise / leak\n"
       "note=The form has two problem lines (\u201Cnoise\u201D and \u201Cleak\u201D). Both are kept.\n"},
      {"a problem over several lines", "SR: 1234567\nModel: X\nProblem: noise...\nfrom the back\nat night",
       "sr=1234567\nmodel=X\nproblem=noise\ndetails=from the back\nat night\n"},
      {"details from the problem's further lines, then its own",
       "SR: 1234567\nModel: X\nProblem: noise\nat night\nDetails: fan",
       "sr=1234567\nmodel=X\nproblem=noise\ndetails=at night\nfan\n"},
  });
}

// Bengali typed with the precomposed য় (U+09DF) or with joiners reads as the
// built-in spellings with the letter and nukta.
TEST(ParseAll, BengaliSpellings) {
  const std::string decomposed = "\u0993\u09AF\u09BC\u09BE\u09B0\u09C7\u09A8\u09CD\u099F\u09BF";  // ওয়ারেন্টি
  const std::string precomposed = "\u0993\u09DF\u09BE\u09B0\u09C7\u09A8\u09CD\u099F\u09BF";
  ASSERT_NE(decomposed, precomposed);
  const std::string yes = "\u09B9\u09CD\u09AF\u09BE\u0981";              // হ্যাঁ
  const std::string yesJoined = "\u09B9\u09CD\u200D\u09AF\u09BE\u0981";  // with a zero-width joiner
  runTable({
      {"decomposed label", "SR: 1234567\n" + decomposed + ": " + yes + "\nProblem: noise",
       "sr=1234567\nwarranty=yes\nproblem=noise\n"},
      {"precomposed label", "SR: 1234567\n" + precomposed + ": " + yes + "\nProblem: noise",
       "sr=1234567\nwarranty=yes\nproblem=noise\n"},
      {"answer with a joiner", "SR: 1234567\n" + decomposed + ": " + yesJoined + "\nProblem: noise",
       "sr=1234567\nwarranty=yes\nproblem=noise\n"},
  });
}

// Reading a post once for both answers gives what the two readings give.
TEST(ReadPost, EqualsItsFormsAndItsUnreadReading) {
  const std::string longPost = "SR: 1234567\nProblem: noise\nModel: RT\n" + std::string(kMaxPost, 'x');
  const std::vector<std::pair<const char*, std::string>> posts = {
      {"a form", "SR: 1234567\nBarcode: 5150201AA1234\nModel: RT-185\nActual problem: Noise\nDetails: fan"},
      {"two forms", "SR: 1234567\nModel: A\nProblem: noise\nSR: 7654321\nModel: B\nProblem: leak"},
      {"looks like a form", "SR: 1234567\nModel: RT-185\nWarranty: yes"},
      {"fields inline", "sr no: 1234567 model: RT problem: noise"},
      {"a chat line", "see you at 10:30 - ok"},
      {"Bengali labels",
       "\u098F\u09B8\u0986\u09B0: \u09E7\u09E8\u09E9\u09EA\u09EB\u09EC\u09ED\n\u09AE\u09A1\u09C7\u09B2: RT\n"
       "\u09B8\u09AE\u09B8\u09CD\u09AF\u09BE: noise"},
      {"CR LF lines", "SR: 1234567\r\nModel: RT\r\nProblem: noise\r\n"},
      {"empty", ""},
      {"too long to be a form", longPost},
  };
  const Parser& p = builtinParser();
  for (const auto& [label, post] : posts) {
    SCOPED_TRACE(label);
    const PostReading r = p.readPost(post);
    const auto forms = p.ParseAll(post);
    EXPECT_EQ(Render(r.forms), Render(forms));
    const UnreadResult u = forms.empty() ? p.unread(post) : UnreadResult{};
    if (std::string_view(label) == "looks like a form") {
      EXPECT_TRUE(u.looks);  // the row that tests the tally
    }
    EXPECT_EQ(r.unread.looks, u.looks);
    EXPECT_EQ(r.unread.found, u.found);
    EXPECT_EQ(r.unread.others, u.others);
  }
}

TEST(CleanText, Table) {
  struct {
    const char* label;
    std::string in, want;
  } cases[] = {
      {"CR LF", "a\r\nb\rc", "a\nb\rc"},
      {"markers and invisible marks", "*SR*~ \u200E1\u200F2\u200B3\uFEFF", "SR 123"},
      {"Bengali digits", "\u09E6\u09E7\u09E8\u09E9\u09EA\u09EB\u09EC\u09ED\u09EE\u09EF", "0123456789"},
      {"underscores", "_x_ no_frost 1_2 a_ _", "x no_frost 12 a "},
      {"joiners", "a\u200Cb\u200Dc", "abc"},
      {"precomposed Bengali to letter and nukta", "\u09DF\u09DC\u09DD", "\u09AF\u09BC\u09A1\u09BC\u09A2\u09BC"},
      {"composed Latin", "e\u0301", "\u00E9"},
      {"invalid bytes",
       std::string("a\xff"
                   "b",
                   3),
       "a\uFFFDb"},
      {"CR at the end", "a\r", "a\r"},
      {"underscore between Bengali letters", "\u0995_\u0996", "\u0995_\u0996"},
      {"underscore after a marker", "a*_b", "ab"},
      {"underscore before an invalid byte", std::string("a_\xff", 3), "a\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cleanText(c.in), c.want);
  }
}

TEST(LabelOf, Table) {
  const Parser& p = builtinParser();
  struct {
    const char* label;
    int field, near;
    bool other;
  } cases[] = {
      {"SR No.", kSR, 0, false},
      {"sr number", kSR, 0, false},
      {"Serial No", kBarcode, 0, false},
      {"Expert ID", kExpert, 0, false},
      {"Expert name", 0, kExpert, true},
      {"Technician name", 0, kExpert, true},
      {"Model name", kModel, 0, false},
      {"Service centre name", kCSM, 0, false},
      {"Barcode sticker", 0, kBarcode, false},
      {"Problem details", kProblem, 0, false},
      {"Problem type status", kProblem, 0, false},
      {"Problem type status info", 0, kProblem, false},
      {"Model / Type", kModel, 0, false},
      {"Model / SR", 0, kModel, false},
      {"SR and Model", 0, kSR, false},
      {"Model & name", kModel, 0, false},
      {"SR / SR no", kSR, 0, false},
      {"Customer / Model", 0, 0, false},
      {"Details (if any)", kDetails, 0, false},
      {"Within 1 year", kWarranty, 0, false},
      {"Date of purchase", kSales, 0, false},
      {"Customer complaint", kProblem, 0, false},
      {"এসআর নং", kSR, 0, false},
      {"সমস্যার বিবরণ", kProblem, 0, false},
      {"Customer phone", 0, 0, false},
      {"", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const LabelRead r = labelOf(p, c.label);
    EXPECT_EQ(r.field, c.field);
    EXPECT_EQ(r.near, c.near);
    EXPECT_EQ(r.other, c.other);
  }
}

TEST(NewParser, KeepsBuiltInKeysOnly) {
  const Parser p = NewParser({{"sr", "Service request", {"Ticket (no)", " ", "***"}, 0},
                              {"colour", "Colour", {"colour"}, 0},
                              {"problem", "Problem", {"Issue"}, 99}});
  ASSERT_EQ(p.fields().size(), 2u);
  EXPECT_EQ(p.fields()[0].field, kSR);
  EXPECT_EQ(p.fields()[0].Title, "Service request");
  EXPECT_EQ(p.fields()[0].Names, std::vector<std::string>{"ticket"});
  EXPECT_EQ(p.fields()[1].field, kProblem);
  EXPECT_EQ(Render(p.ParseAll("Ticket no: 1234567\nIssue: noise")), "");  // no third field
}

TEST(TextHelpers, WarrantyAnswer) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Yes", "yes"},    {"hae", "yes"},          {"within", "yes"}, {"হ্যাঁ", "yes"}, {"জি", "yes"},
      {"No", "no"},      {"expired", "no"},       {"না", "no"},      {"nai", "no"},  {"out of warranty", "no"},
      {"yes/no", ""},    {"yes but expired", ""}, {"maybe", ""},     {"", ""},       {"n/a", "no"},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(warrantyAnswer(c.in), c.want);
  }
}

TEST(TextHelpers, SameTextFirstLineHasWords) {
  EXPECT_TRUE(sameText(" Mirpur  CSM. ", "mirpur\tcsm"));
  EXPECT_TRUE(sameText("A!", "a;"));
  EXPECT_FALSE(sameText("A B", "AB"));
  EXPECT_FALSE(sameText("Dhaka", "Dhaka 2"));

  EXPECT_EQ(firstLine("  \n  one two \nthree"), "one two");
  EXPECT_EQ(firstLine("single"), "single");

  struct {
    const char* line;
    std::vector<std::string> numbers;
    bool want;
  } cases[] = {
      {"SR No: 1234567", {"1234567"}, false}, {"bar code number 5150201AA0036", {"5150201AA0036"}, false},
      {"1234567 urgent", {"1234567"}, true},  {"1234567 / 12", {"1234567"}, false},
      {"sr-1234567", {"1234567"}, false},     {"এসআর 1234567", {"1234567"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(hasWords(c.line, c.numbers), c.want);
  }

  EXPECT_EQ(nonEmpty({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pel::cases
