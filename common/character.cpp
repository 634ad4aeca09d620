/*
 * Reads and writes char.json and turns a character folder into a checked Character. In load, a
 * Checker first tests the types of the keys and queues the paths they name, then confirms that
 * those exist, then adds the pictures the folders must hold, and last compares sizes. The order
 * matters: later steps rely on what earlier ones proved, and it decides which problem is reported
 * first. Each problem is thrown as an Error, so a caller gets a Character only when all steps have
 * passed.
 */
#include "common/character.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/image.hpp"
#include "common/parallel.hpp"

namespace character {

using pelmora::Error;

// Numbers and booleans count as present, even 0 and false; {}, [], "" and null do not. A
// non-object j has no keys, so the answer is false.
bool present(const ojson& j, const std::string& key) {
    if (!j.is_object() || !j.contains(key)) return false;
    const ojson& v = j[key];
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    return !(v.is_null() || ((v.is_object() || v.is_array()) && v.empty()));
}

// "chars/a/" normalises to a path with an empty last component, so the name is then taken from its
// parent path: "a".
std::string folder_name(const fs::path& dir) {
    const fs::path p = dir.lexically_normal();
    return (p.has_filename() ? p.filename() : p.parent_path().filename()).string();
}

fs::path join(const fs::path& dir, const std::string& rel) {
    return dir / fs::path(rel);
}

std::string dump(const ojson& spec) {
    return pelmora::json_indent(spec, 1);
}

void write(const fs::path& dir, const ojson& spec) {
    pelmora::write_file_atomic(dir / CHAR_JSON, dump(spec));
}

ojson read(const fs::path& dir) {
    const fs::path cj = dir / CHAR_JSON;
    if (!pelmora::is_file(cj)) throw Error("char.json が見つからない: " + cj.string());
    ojson j = pelmora::read_json(cj);
    if (!j.is_object()) throw Error("char.json が { } のオブジェクトではない: " + cj.string());
    return j;
}

// The result refers into spec, or to a shared empty object, so spec must outlive it. The present
// test comes first because operator[] on a const object needs the key to exist.
const ojson& kinds(const ojson& spec, const char* part) {
    static const ojson none = ojson::object();
    if (!present(spec, part) || !spec[part].is_object() || !spec[part].contains(KINDS)) return none;
    const ojson& k = spec[part][KINDS];
    return k.is_object() ? k : none;
}

namespace {

enum class Kind { part, drawing };  // a part has the base size; a drawing any size

struct Picture {
    fs::path path;
    std::string where;  // the key path in char.json, for messages
    Kind kind;
};

// Checks the types of char.json and collects the pictures it names.
class Checker {
  public:
    Checker(const fs::path& dir) : dir_(dir), cj_((dir / CHAR_JSON).string()) {}

    // `where` brings its own particle, so fail("の「眉」", "がオブジェクトではない") reads "char.json
    // の「眉」がオブジェクトではない: " and the path of char.json.
    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw Error("char.json " + where + what + ": " + cj_);
    }
    // Calls nest to build a key path: at("「眉」", "範囲") gives 「眉」「範囲」.
    static std::string at(const std::string& where, const std::string& key) {
        return where + "「" + key + "」";
    }

    // A required non-empty string.
    std::string text(const ojson& o, const std::string& key, const std::string& where = "") const {
        // Absent, null and empty are all reported as missing; another type gets its own message
        // below. The contains test must stay first, as it guards the lookups after it.
        if (!o.contains(key) || o[key].is_null() ||
            (o[key].is_string() && o[key].get<std::string>().empty()))
            fail(where.empty() ? "に" : "の" + where + "に", "「" + key + "」がない");
        if (!o[key].is_string()) fail("の" + at(where, key), "が文字列ではない");
        return o[key].get<std::string>();
    }
    using Is = bool (ojson::*)() const noexcept;
    // A key that, when given, has the type `is` tests for.
    void type(const ojson& o, const std::string& key, const std::string& where, Is is,
              const char* what) const {
        // Null passes like an absent key, in line with present.
        if (o.contains(key) && !o[key].is_null() && !(o[key].*is)())
            fail("の" + at(where, key), std::string("が") + what + "ではない");
    }
    // Unlike type and strings, this rejects null: a key that is there must hold exactly n numbers.
    // The size is tested before the loop, so no index runs past the array.
    void numbers(const ojson& o, const std::string& key, const std::string& where, size_t n,
                 bool integers = false) const {
        if (!o.contains(key)) return;
        const ojson& v = o[key];
        bool ok = v.is_array() && v.size() == n;
        for (size_t i = 0; ok && i < n; ++i)
            ok = integers ? v[i].is_number_integer() : v[i].is_number();
        if (!ok)
            fail("の" + at(where, key),
                 "が" + std::to_string(n) + "つの" + (integers ? "整数" : "数") + "の並びではない");
    }
    void strings(const ojson& o, const std::string& key, const std::string& where) const {
        if (!o.contains(key) || o[key].is_null()) return;
        bool ok = o[key].is_array();
        for (const auto& v : ok ? o[key] : ojson::array()) ok = ok && v.is_string();
        if (!ok) fail("の" + at(where, key), "が文字列の並びではない");
    }
    // A picture or folder named by a key, checked once every key has been read.
    fs::path file(const ojson& o, const std::string& key, const std::string& where, Kind kind) {
        // Only queues the path. The returned path is unproven until check_named runs, which lets
        // type errors anywhere in char.json come before missing files.
        const fs::path p = join(dir_, text(o, key, where));
        named_.push_back({p, at(where, key), kind, false});
        return p;
    }
    fs::path folder(const ojson& o, const std::string& key) {
        const fs::path p = join(dir_, text(o, key));
        // The kind has no effect here, since check_named does not pass folders on to `pictures`.
        named_.push_back({p, at("", key), Kind::part, true});
        return p;
    }
    // Every named file and folder exists; the pictures among them join `pictures`.
    void check_named() {
        // Goes through the names in the order their keys were read, so the earliest missing one is
        // reported.
        for (const auto& n : named_) {
            if (n.folder ? !pelmora::is_folder(n.path) : !pelmora::is_file(n.path))
                fail("の" + n.where, std::string("の") + (n.folder ? "フォルダ" : "ファイル") +
                                         "がない（" + n.path.string() + "）");
            if (!n.folder) pictures.push_back({n.path, n.where, n.kind});
        }
    }
    // A picture a folder must hold.
    void inside(const fs::path& folder, const std::string& name, const std::string& where,
                Kind kind) {
        // Tests at once instead of queueing, so the folder itself must have been confirmed by
        // check_named before.
        const fs::path p = folder / name;
        if (!pelmora::is_file(p))
            fail("の" + where, "に " + name + " がない（" + p.string() + "）");
        pictures.push_back({p, where + "の " + name, kind});
    }
    // Filled by check_named and inside. Its order decides which picture a size mismatch is
    // reported for.
    std::vector<Picture> pictures;

  private:
    struct Named {
        fs::path path;
        std::string where;
        Kind kind;
        bool folder;
    };
    fs::path dir_;
    std::string cj_;
    std::vector<Named> named_;
};

// Needs parts.json to hold a mouth box and exactly two eye boxes of four numbers each; the values
// themselves are not looked at. Then every part picture joins the size check.
void _parts_folder(Checker& c, const fs::path& parts) {
    const fs::path pj = parts / "parts.json";
    if (!pelmora::is_file(pj)) throw Error("部品フォルダに parts.json がない: " + parts.string());
    const ojson info = pelmora::read_json(pj);
    auto box = [](const ojson& b) {
        bool ok = b.is_array() && b.size() == 4;
        for (size_t i = 0; ok && i < 4; ++i) ok = b[i].is_number();
        return ok;
    };
    if (!info.is_object() || !info.contains("mouth") || !box(info["mouth"]) ||
        !info.contains("eyes") || !info["eyes"].is_array() || info["eyes"].size() != 2 ||
        !box(info["eyes"][0]) || !box(info["eyes"][1]))
        throw Error("parts.json に口の範囲と 2 つの目の範囲がない（瞬きの絵から作る）: " +
                    pj.string());
    // Named explicitly so that its absence is an error and _check_sizes can count on finding it;
    // the loop below skips it to avoid a second entry.
    c.inside(parts, "closed.png", "「口目」", Kind::part);
    for (const auto& e : fs::directory_iterator(parts)) {
        const std::string name = e.path().filename().string();
        // parts_sheet.png stays out, so it may have any size.
        if (e.path().extension() == ".png" && name != "closed.png" && name != "parts_sheet.png")
            c.inside(parts, name, "「口目」", Kind::part);
    }
}

// The expressions: their pictures and areas, the laugh, the lists of how they are shown.
void _check_expressions(Checker& c, const ojson& j) {
    c.type(j, EXPRESSIONS, "", &ojson::is_object, "オブジェクト");
    if (present(j, EXPRESSIONS)) {
        const ojson& e = j[EXPRESSIONS];
        const std::string w = "「表情」";
        c.type(e, SOURCE, w, &ojson::is_string, "文字列");
        c.type(e, UNDER_BANGS, w, &ojson::is_boolean, "真偽値");
        c.type(e, KINDS, w, &ojson::is_object, "オブジェクト");
        // An expression needs both its picture and its area; having no expressions at all is fine.
        if (present(e, KINDS))
            for (const auto& [name, v] : e[KINDS].items()) {
                const std::string wk = Checker::at(w + "「種類」", name);
                if (!v.is_object()) c.fail("の" + wk, "がオブジェクトではない");
                c.file(v, PICTURE, wk, Kind::part);
                c.file(v, AREA, wk, Kind::part);
            }
        c.type(e, LAUGH, w, &ojson::is_object, "オブジェクト");
        if (present(e, LAUGH))
            for (const char* k : {"にっこりの割合", "大笑いのしきい値"})
                c.type(e[LAUGH], k, w + "「笑い目」", &ojson::is_number, "数");
        c.strings(e, SNAPPED, w);
        c.strings(e, PULSED, w);
    }
}

// The brows: the picture without them, their area, and each kind (a plain one at least).
void _check_brows(Checker& c, const ojson& j) {
    c.type(j, BROWS, "", &ojson::is_object, "オブジェクト");
    if (present(j, BROWS)) {
        const ojson& b = j[BROWS];
        const std::string w = "「眉」";
        c.file(b, NO_BROWS, w, Kind::part);
        c.file(b, AREA, w, Kind::part);
        // This guards the lookups of b[KINDS] below, and unlike for the expressions, the kinds may
        // not be left out.
        if (!b.contains(KINDS) || !b[KINDS].is_object()) c.fail("の" + w, "に「種類」がない");
        // Queued ahead of the other kinds, so a character without the plain brows fails on that
        // first; the loop then skips it.
        c.file(b[KINDS], "ふつう", w + "「種類」", Kind::part);
        for (const auto& [name, v] : b[KINDS].items())
            if (name != "ふつう") c.file(b[KINDS], name, w + "「種類」", Kind::part);
    }
}

// The mascot: its glow picture, the points and numbers of its motion, its cheeks.
void _check_mascot(Checker& c, const ojson& j) {
    c.type(j, MASCOT, "", &ojson::is_object, "オブジェクト");
    if (present(j, MASCOT)) {
        const ojson& m = j[MASCOT];
        const std::string w = "「マスコット」";
        if (present(m, "光の絵")) c.file(m, "光の絵", w, Kind::part);
        c.numbers(m, "光", w, 2);
        c.numbers(m, "足もと", w, 2);
        c.type(m, "伸び縮み", w, &ojson::is_number, "数");
        c.type(m, "頬", w, &ojson::is_object, "オブジェクト");
        if (present(m, "頬")) {
            // Here 「範囲」 is four integers, not a picture as for the expressions and brows. numbers
            // lets an absent key pass, so its presence is tested separately.
            if (!m["頬"].contains("範囲")) c.fail("の" + w + "「頬」", "に「範囲」がない");
            c.numbers(m["頬"], "範囲", w + "「頬」", 4, true);
            c.type(m["頬"], "静かなときの薄さ", w + "「頬」", &ojson::is_number, "数");
        }
    }
}

// The size of every picture, read on every core, and the parts' sizes checked against the
// mouth and eye parts' closed.png; the first problem in the order above is reported.
void _check_sizes(const Checker& c, Character& ch) {
    // A PNG that looks whole gives its size from its header (whoever uses the picture decodes it
    // and names it if its rows turn out broken); any other file is decoded here.
    const std::vector<cv::Size> sizes =
        pelmora::parallel_map(static_cast<int>(c.pictures.size()), [&](int i) {
            // Sizes come back by index, so sizes[i] belongs to c.pictures[i]; the lookups below
            // depend on that.
            const Picture& p = c.pictures[i];
            if (const auto size = pelmora::whole_png_size(p.path)) return *size;
            try {
                return pelmora::read_rgb(p.path).size();
            } catch (const Error&) {
                // Replaces the reader's message with one that names the key in char.json.
                throw Error("char.json の" + p.where + "の絵を読めない: " + p.path.string());
            }
        });
    // The search cannot come up empty, because load runs _parts_folder first and that adds the
    // same path, built the same way.
    const auto closed = std::find_if(c.pictures.begin(), c.pictures.end(), [&](const Picture& p) {
        return p.path == ch.parts / "closed.png";
    });
    ch.size = sizes[closed - c.pictures.begin()];
    auto text = [](cv::Size s) { return std::to_string(s.width) + "×" + std::to_string(s.height); };
    // Drawings come at whatever size the drawing tool answered with; whoever reads one places it.
    for (size_t i = 0; i < sizes.size(); ++i) {
        const Picture& p = c.pictures[i];
        // If closed.png is 1024 × 1536, a mask of 1024 × 1024 fails here, while a drawing of that
        // size passes.
        if (p.kind == Kind::part && sizes[i] != ch.size)
            throw Error("char.json の" + p.where + "の絵の大きさが基準の絵と違う（" +
                        text(sizes[i]) + "、基準 " + text(ch.size) + "）: " + p.path.string());
    }
}

}  // namespace

// The first half reads keys only and leaves the named files unopened; the second half goes to the
// disk. A new key that names a file must be read before check_named, or its path is never checked.
Character load(const fs::path& dir) {
    if (!pelmora::is_folder(dir)) throw Error("キャラフォルダが見つからない: " + dir.string());
    Character ch;
    ch.dir = dir;
    ch.spec = read(dir);
    const ojson& j = ch.spec;
    Checker c(dir);

    // These two are required, as text fails on a missing key; the optional paths below are read
    // only when present.
    ch.parts = c.folder(j, MOUTH_EYES);
    ch.under = c.file(j, UNDER_HAIR, "", Kind::drawing);
    if (present(j, BASE)) ch.base = c.file(j, BASE, "", Kind::part);
    // Tested before present, because present takes an empty object for an absent key: {} here
    // would otherwise pass silently instead of failing as a non-string.
    c.type(j, MATTE, "", &ojson::is_string, "文字列");
    if (present(j, MATTE)) ch.matte = c.file(j, MATTE, "", Kind::part);

    c.type(j, BANGS, "", &ojson::is_object, "オブジェクト");
    if (present(j, BANGS)) {
        const ojson& b = j[BANGS];
        // Braced initialisers are evaluated left to right, so the three keys are read and queued
        // in this order. Only the layer must have the base size.
        ch.bangs = Bangs{c.file(b, NO_BANGS, "「前髪」", Kind::drawing),
                         c.file(b, TINT, "「前髪」", Kind::drawing),
                         c.file(b, LAYER, "「前髪」", Kind::part)};
    }

    c.type(j, LONG_HAIR, "", &ojson::is_string, "文字列");
    if (present(j, LONG_HAIR)) ch.longhair = c.folder(j, LONG_HAIR);
    // Only the type is tested; an unknown hair type or cut is not rejected here.
    for (const char* key : {HAIR, CUT}) c.type(j, key, "", &ojson::is_string, "文字列");
    c.type(j, SEAM_WIDTH, "", &ojson::is_number_integer, "整数");
    c.type(j, SEAM_PATCH, "", &ojson::is_boolean, "真偽値");
    _check_expressions(c, j);
    _check_brows(c, j);
    _check_mascot(c, j);
    // Stays null when the key is absent or empty, so testing for null is enough to tell whether
    // there is a mascot.
    if (present(j, MASCOT)) ch.mascot = j[MASCOT];

    // Then what the named files and folders hold.
    c.check_named();
    // Must follow check_named, which proves that the folder exists before it is listed.
    _parts_folder(c, ch.parts);
    // A missing blink is no error. One that exists beside the 「前髪なし」 picture is added so that an
    // unreadable file is found now, but as a drawing it may have any size.
    if (ch.bangs)  // the blinks drawn without bangs, when there are any
        for (const char* blink : {"blink_half.png", "blink_closed.png"})
            if (pelmora::is_file(ch.bangs->no_bangs.parent_path() / blink))
                c.inside(ch.bangs->no_bangs.parent_path(), blink, "「前髪」「前髪なし」の隣",
                         Kind::drawing);
    // Once the long-hair folder is named, all four pictures are required, at the base size.
    if (ch.longhair)
        for (const char* f : {"本体.png", "本体の形.png", "前の髪.png", "後ろ髪.png"})
            c.inside(*ch.longhair, f, "「長い髪」", Kind::part);
    // Comes last because it needs the complete picture list, and it fills ch.size from closed.png.
    _check_sizes(c, ch);
    return ch;
}

}  // namespace character
