// The strict reader of the template format. Each object of the JSON text is
// read through a `Node` that knows its path and the keys it allows: a key
// outside that list, a value of another type or out of its range stops the
// parse with the path as position. Limits keep a hostile file small to lay
// out: at most 100 bands of 500 objects, texts of 4096 characters.
#include "platform/report/ReportTemplate.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <initializer_list>
#include <stdexcept>

namespace report {
namespace {

// Reads a template's JSON text into a TReportTemplate, refusing whatever it does not recognise.
// LoadReportTemplate reads the file and ParseReportTemplate checks the size and JSON syntax;
// ReadTemplate then descends from page to bands to objects, wrapping each JSON object in a Node
// that checks its keys before its values are read. A fault at any depth throws SchemaError through
// Fail, and ParseReportTemplate turns it into the result's error, so no half-read template gets
// out. The page is read before the bands because objects inherit its font.
constexpr int kMaxBands = 100;
constexpr int kMaxObjects = 500;
constexpr int kMaxText = 4096;
constexpr double kMaxMm = 2000;

struct SchemaError {
  std::string where, message;
};

// Marked noreturn so that functions such as Choice may end with it and need no return value after
// it.
[[noreturn]] void Fail(const std::string& where, const std::string& message) {
  throw SchemaError{where, message};
}

class Node {
 public:
  // The check runs on construction, so an unknown key is reported before any value of that object
  // is read.
  Node(const QJsonObject& object, std::string path, std::initializer_list<const char*> keys)
      : object_(object), path_(std::move(path)) {
    for (auto it = object.begin(); it != object.end(); ++it) {
      bool known = false;
      for (const char* k : keys) known = known || it.key() == QLatin1String(k);
      if (!known) Fail(Path(it.key().toStdString()), "unknown key");
    }
  }
  // Joins the keys with dots, as in "page.margins.left"; the root has an empty path and adds none.
  std::string Path(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  // A key with the value null counts as present, so the readers refuse it for its type instead of
  // using the default.
  bool Has(const char* key) const { return object_.contains(QLatin1String(key)); }
  QJsonValue Get(const char* key) const { return object_.value(QLatin1String(key)); }

  double Number(const char* key, double def, double lo, double hi) const {
    // A missing key yields the default, which is not checked against the range.
    if (!Has(key)) return def;
    const QJsonValue v = Get(key);
    if (!v.isDouble()) Fail(Path(key), "a number is needed");
    const double d = v.toDouble();
    if (!(d >= lo && d <= hi)) Fail(Path(key), "out of range " + Range(lo, hi));
    return d;
  }
  int Integer(const char* key, int def, int lo, int hi) const {
    const double d = Number(key, def, lo, hi);
    // The range check has already run with whole limits, so the cast cannot overflow; 12.5 becomes
    // 12, differs and fails.
    if (d != static_cast<int>(d)) Fail(Path(key), "a whole number is needed");
    return static_cast<int>(d);
  }
  bool Bool(const char* key, bool def) const {
    if (!Has(key)) return def;
    if (!Get(key).isBool()) Fail(Path(key), "true or false is needed");
    return Get(key).toBool();
  }
  std::string Text(const char* key, const std::string& def, int maxLength = kMaxText) const {
    if (!Has(key)) return def;
    if (!Get(key).isString()) Fail(Path(key), "a text is needed");
    const QString s = Get(key).toString();
    // Counts QString's UTF-16 units, not bytes, so a letter such as ü counts as one though its
    // UTF-8 form takes two bytes.
    if (s.size() > maxLength) Fail(Path(key), "longer than " + std::to_string(maxLength) + " characters");
    return s.toStdString();
  }
  // One of `choices`; the index of the one given.
  int Choice(const char* key, int def, std::initializer_list<const char*> choices) const {
    if (!Has(key)) return def;
    const std::string s = Text(key, "");
    int i = 0;
    std::string list;
    for (const char* c : choices) {
      // Where a caller casts this index to an enum, its choices must stand in the order of the
      // enum's values.
      if (s == c) return i;
      list += (i++ ? ", " : "") + std::string(c);
    }
    Fail(Path(key), "one of " + list + " is needed");
  }
  std::optional<QColor> Color(const char* key) const {
    // An empty optional means no colour was given, which the painter takes as no fill.
    if (!Has(key)) return std::nullopt;
    static const QRegularExpression rgb("^#[0-9A-Fa-f]{6}$");
    const std::string s = Text(key, "");
    if (!rgb.match(QString::fromStdString(s)).hasMatch()) Fail(Path(key), "a colour \"#rrggbb\" is needed");
    return QColor(QString::fromStdString(s));
  }
  QJsonObject Object(const char* key) const {
    if (!Get(key).isObject()) Fail(Path(key), "an object is needed");
    return Get(key).toObject();
  }
  QJsonArray Array(const char* key, int maxSize) const {
    if (!Has(key)) return {};
    if (!Get(key).isArray()) Fail(Path(key), "a list is needed");
    const QJsonArray a = Get(key).toArray();
    if (a.size() > maxSize) Fail(Path(key), "more than " + std::to_string(maxSize) + " entries");
    return a;
  }

 private:
  static std::string Range(double lo, double hi) {
    auto n = [](double d) { return QString::number(d).toStdString(); };
    return n(lo) + ".." + n(hi);
  }
  QJsonObject object_;
  std::string path_;
};

QJsonObject ElementObject(const QJsonValue& v, const std::string& path) {
  if (!v.isObject()) Fail(path, "an object is needed");
  return v.toObject();
}

// Each missing key falls back to `def` on its own: {"bold": true} in an object keeps the page
// font's family and size.
TFontSpec ReadFont(const Node& parent, const char* key, const TFontSpec& def) {
  if (!parent.Has(key)) return def;
  Node n(parent.Object(key), parent.Path(key), {"family", "size", "bold", "italic"});
  TFontSpec f;
  f.family = n.Text("family", def.family, 64);
  f.pixelSize = n.Integer("size", def.pixelSize, 4, 200);
  f.bold = n.Bool("bold", def.bold);
  f.italic = n.Bool("italic", def.italic);
  return f;
}

// An image path: relative, no "..", and where symbolic links lead it stays
// inside the template's folder.
QImage ReadImage(const Node& n, const std::string& folder) {
  const std::string file = n.Text("file", "", 255);
  const std::string where = n.Path("file");
  if (file.empty()) Fail(where, "a file name is needed");
  // TReport's constructor parses the built-in text with an empty folder, so such a template cannot
  // hold images.
  if (folder.empty()) Fail(where, "a built-in template has no image folder");
  const QString q = QString::fromStdString(file);
  if (q.startsWith('/') || q.contains('\\')) Fail(where, "an image must be a relative path in the template folder");
  for (const QString& part : q.split('/'))
    if (part == "..") Fail(where, "an image path may not contain \"..\"");
  // canonicalFilePath resolves links and gives an empty text for a path that does not exist, which
  // the not-found check relies on.
  const QString root = QFileInfo(QString::fromStdString(folder)).canonicalFilePath();
  const QString target = QFileInfo(QDir(root).filePath(q)).canonicalFilePath();
  if (root.isEmpty() || target.isEmpty()) Fail(where, "image file not found");
  // The added slash matters: for the folder "/forms" it keeps "/forms-old/a.png" from passing as
  // inside.
  if (!target.startsWith(root + '/')) Fail(where, "the image leads out of the template folder");
  QImage image(target);
  if (image.isNull()) Fail(where, "not a readable image");
  return image;
}

TReportObject ReadObject(const QJsonObject& o, const std::string& path, const TFontSpec& pageFont,
                         const std::string& folder) {
  Node n(o, path,
         {"type", "x", "y", "w", "h", "text", "font", "align", "format", "frame", "fill", "highlight",
          "showText", "width", "file"});
  TReportObject obj;
  if (!n.Has("type")) Fail(n.Path("type"), "a type is needed");
  obj.kind = static_cast<TObjectKind>(n.Choice("type", 0, {"text", "line", "image", "barcode"}));
  // Only a line may have a negative extent, which gives its direction from the start point.
  const double lo = obj.kind == TObjectKind::Line ? -kMaxMm : 0;
  obj.x = n.Number("x", 0, 0, kMaxMm);
  obj.y = n.Number("y", 0, 0, kMaxMm);
  obj.w = n.Number("w", 0, lo, kMaxMm);
  obj.h = n.Number("h", 0, lo, kMaxMm);
  auto refuse = [&](const char* key) {
    if (n.Has(key)) Fail(n.Path(key), "not allowed for this type");
  };
  if (obj.kind != TObjectKind::Text) {
    // A barcode may still set a font, which its caption is drawn in.
    for (const char* k : {"font", "align", "format", "frame", "fill", "highlight"})
      if (obj.kind != TObjectKind::Barcode || std::string(k) != "font") refuse(k);
  }
  if (obj.kind != TObjectKind::Text && obj.kind != TObjectKind::Barcode) refuse("text");
  if (obj.kind != TObjectKind::Barcode) refuse("showText");
  if (obj.kind != TObjectKind::Line) refuse("width");
  if (obj.kind != TObjectKind::Image) refuse("file");
  // From here the keys are read for all types alike; those refused above are absent and yield
  // their defaults.
  obj.text = n.Text("text", "");
  obj.font = ReadFont(n, "font", pageFont);
  obj.align = static_cast<TAlign>(n.Choice("align", 0, {"left", "center", "right"}));
  obj.format = static_cast<TReportFormat>(n.Choice("format", 0, {"text", "integer", "lapTime", "date", "time"}));
  obj.frame = n.Bool("frame", false);
  obj.fill = n.Color("fill");
  obj.showText = n.Bool("showText", false);
  obj.lineWidth = n.Number("width", 0.2, 0.05, 10);
  if (n.Has("highlight")) {
    Node h(n.Object("highlight"), n.Path("highlight"), {"field", "fill"});
    obj.highlightField = h.Text("field", "", 128);
    // Demands exactly one dot, since IsTrue splits the name there into data set and field.
    static const QRegularExpression field("^[A-Za-z0-9_]+\\.[A-Za-z0-9_]+$");
    if (!field.match(QString::fromStdString(obj.highlightField)).hasMatch())
      Fail(h.Path("field"), "\"dataset.field\" is needed");
    obj.highlightFill = h.Color("fill");
    if (!obj.highlightFill) Fail(h.Path("fill"), "a colour is needed");
  }
  if (obj.kind == TObjectKind::Image) obj.image = ReadImage(n, folder);
  return obj;
}

TReportBand ReadBand(const QJsonObject& o, const std::string& path, const TFontSpec& pageFont,
                     const std::string& folder) {
  Node n(o, path, {"kind", "height", "dataSet", "objects"});
  TReportBand band;
  if (!n.Has("kind")) Fail(n.Path("kind"), "a kind is needed");
  band.kind = static_cast<TBandKind>(
      n.Choice("kind", 0, {"reportTitle", "pageHeader", "data", "pageFooter", "summary"}));
  band.height = n.Number("height", 0, 0, 1000);
  band.dataSet = n.Text("dataSet", "", 64);
  if (band.kind == TBandKind::Data && band.dataSet.empty()) Fail(n.Path("dataSet"), "a data band needs a data set");
  if (band.kind != TBandKind::Data && !band.dataSet.empty()) Fail(n.Path("dataSet"), "only a data band has a data set");
  const QJsonArray objects = n.Array("objects", kMaxObjects);
  for (int i = 0; i < objects.size(); ++i) {
    // Builds positions such as "bands[2].objects[0]", so an error names the exact element.
    const std::string p = n.Path("objects") + "[" + std::to_string(i) + "]";
    band.objects.push_back(ReadObject(ElementObject(objects[i], p), p, pageFont, folder));
  }
  return band;
}

void ReadPage(const Node& root, TReportTemplate& t) {
  if (!root.Has("page")) return;
  Node n(root.Object("page"), "page", {"size", "width", "margins", "font"});
  // Index 1 is "roll"; a missing size gives 0, an A4 page.
  t.roll = n.Choice("size", 0, {"A4", "roll"}) == 1;
  if (t.roll) {
    t.pageWidth = n.Number("width", 80, 20, 300);
  } else if (n.Has("width")) {
    Fail(n.Path("width"), "only a roll has a width");
  }
  if (n.Has("margins")) {
    Node m(n.Object("margins"), n.Path("margins"), {"left", "top", "right", "bottom"});
    t.marginLeft = m.Number("left", 10, 0, 100);
    t.marginTop = m.Number("top", 10, 0, 100);
    t.marginRight = m.Number("right", 10, 0, 100);
    t.marginBottom = m.Number("bottom", 10, 0, 100);
  }
  // Runs after both width and margins are known: a roll 20 wide with margins of 10 and 10 leaves
  // nothing and is refused.
  if (t.marginLeft + t.marginRight >= t.pageWidth) Fail(n.Path("margins"), "no room left across the page");
  t.font = ReadFont(n, "font", t.font);
}

TReportTemplate ReadTemplate(const QJsonObject& o, const std::string& folder) {
  Node root(o, "", {"page", "bands"});
  TReportTemplate t;
  ReadPage(root, t);
  const QJsonArray bands = root.Array("bands", kMaxBands);
  // One flag per band kind, indexed by the enum's value, so a new kind needs a larger array.
  bool seen[5] = {};
  for (int i = 0; i < bands.size(); ++i) {
    const std::string p = "bands[" + std::to_string(i) + "]";
    TReportBand band = ReadBand(ElementObject(bands[i], p), p, t.font, folder);
    const int k = static_cast<int>(band.kind);
    // Data bands may repeat; a second header or footer would leave Layout with just the last one,
    // so other kinds appear at most once.
    if (band.kind != TBandKind::Data && seen[k]) Fail(p + ".kind", "a second band of this kind");
    seen[k] = true;
    t.bands.push_back(std::move(band));
  }
  return t;
}

}  // namespace

TTemplateResult ParseReportTemplate(const std::string& bytes, const std::string& folder) {
  TTemplateResult r;
  // Checked here too, since built-in texts arrive without passing LoadReportTemplate.
  if (static_cast<int64_t>(bytes.size()) > kMaxTemplateBytes) {
    r.error = {"", "file larger than " + std::to_string(kMaxTemplateBytes) + " bytes"};
    return r;
  }
  QJsonParseError pe;
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(bytes), &pe);
  if (pe.error != QJsonParseError::NoError) {
    r.error = {"offset " + std::to_string(pe.offset), pe.errorString().toStdString()};
    return r;
  }
  if (!doc.isObject()) {
    r.error = {"offset 0", "the template must be a JSON object"};
    return r;
  }
  try {
    // A throw leaves the value unset, which is how callers recognise a failure.
    r.value = ReadTemplate(doc.object(), folder);
  } catch (const SchemaError& e) {
    r.error = {e.where, e.message};
  }
  return r;
}

TTemplateResult LoadReportTemplate(const std::string& path) {
  TTemplateResult r;
  QFile f(QString::fromStdString(path));
  if (!f.open(QIODevice::ReadOnly)) {
    r.error = {path, "cannot be read"};
    return r;
  }
  if (f.size() > kMaxTemplateBytes) {
    r.error = {path, "file larger than " + std::to_string(kMaxTemplateBytes) + " bytes"};
    return r;
  }
  // Reads one byte past the limit, so a file that grew after the size check is still caught by
  // ParseReportTemplate instead of being cut short.
  const QByteArray bytes = f.read(kMaxTemplateBytes + 1);
  // The template's own folder is the root that its image paths are resolved against.
  r = ParseReportTemplate(bytes.toStdString(), QFileInfo(f).absolutePath().toStdString());
  // Puts the file before the position, as in "a.json: bands[0].kind".
  if (!r.value) r.error.where = path + (r.error.where.empty() ? "" : ": " + r.error.where);
  return r;
}

}  // namespace report
