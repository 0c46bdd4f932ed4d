// The power-cut model of a folder. See PowerCut.h.
#include "tests/support/PowerCut.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace ostrak::testing {

namespace fs = std::filesystem;
using platform::file_events::Event;

namespace {

// Works out which files, with which bytes, a folder would hold if the power failed after a chosen
// file event. The constructor takes a snapshot of the folder and installs Record, which collects
// events until Stop. After builds a fresh Replay from the snapshot and applies the first events to
// it, keeping the present state apart from the durable one: a file sync makes bytes durable, a
// folder sync makes names durable. Its result can be written to disk with PutFiles.
PowerCut* g_recording = nullptr;

std::string FolderPart(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // Keeps the slash, "/a/b" giving "/a/", so the result compares equal to a folder from WithSlash.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string WithSlash(std::string folder) {
  while (folder.size() > 1 && folder.ends_with("//")) folder.pop_back();
  if (!folder.ends_with("/")) folder += "/";
  return folder;
}

// One file as the replay sees it: its bytes now and as last synced.
struct Node {
  // Both start empty, so a new file whose folder was synced but whose bytes were not comes back
  // with no content.
  std::string Now, Durable;
};

// The replay's state: files by a number of their own (an inode can be
// reused once unlinked), names now and as last made durable.
struct Replay {
  std::vector<Node> Nodes;
  std::map<std::pair<uint64_t, uint64_t>, size_t> Live;  // device, inode
  // Values are indexes into Nodes. Nodes are never removed, so an index stays valid while the
  // vector grows.
  std::map<std::string, size_t> Names, DurableNames;

  size_t NodeOf(const Event& e) {
    const auto it = Live.find({e.Device, e.Inode});
    if (it != Live.end()) return it->second;
    // A file made before the recording and outside the folder.
    Nodes.push_back({});
    Live[{e.Device, e.Inode}] = Nodes.size() - 1;
    return Nodes.size() - 1;
  }
  void Apply(const Event& e) {
    switch (e.What) {
      case Event::Kind::Create: {
        const auto it = Live.find({e.Device, e.Inode});
        // The same inode under the same name is an existing file being emptied. Its Durable bytes
        // stay and return after a cut until the next sync. Anything else gets a new node, even
        // when the inode number was seen before.
        const bool same = it != Live.end() && Names.count(e.Path) && Names[e.Path] == it->second;
        if (same) {
          Nodes[it->second].Now.clear();
        } else {
          Nodes.push_back({});
          Live[{e.Device, e.Inode}] = Nodes.size() - 1;
          Names[e.Path] = Nodes.size() - 1;
        }
        break;
      }
      case Event::Kind::Write: {
        std::string& now = Nodes[NodeOf(e)].Now;
        const auto at = static_cast<size_t>(e.Offset);
        // A write past the end fills the gap with zeros: "ab" with one byte written at 4 grows to
        // 5 bytes, of which 2 and 3 are zero.
        if (now.size() < at + e.Bytes.size()) now.resize(at + e.Bytes.size(), '\0');
        now.replace(at, e.Bytes.size(), e.Bytes);
        break;
      }
      case Event::Kind::Truncate:
        Nodes[NodeOf(e)].Now.resize(static_cast<size_t>(e.Offset), '\0');
        break;
      case Event::Kind::Sync: {
        Node& n = Nodes[NodeOf(e)];
        n.Durable = n.Now;
        break;
      }
      case Event::Kind::SyncFolder: {
        const std::string folder = WithSlash(e.Path);
        // The folder's old durable names go first, so files unlinked or renamed away since the
        // last sync disappear. Names in subfolders are left alone.
        for (auto it = DurableNames.begin(); it != DurableNames.end();)
          it = FolderPart(it->first) == folder ? DurableNames.erase(it) : std::next(it);
        for (const auto& [name, node] : Names)
          if (FolderPart(name) == folder) DurableNames[name] = node;
        break;
      }
      case Event::Kind::Rename: {
        const auto it = Names.find(e.Path);
        if (it == Names.end()) break;
        // DurableNames is untouched, so until the folder is synced a cut brings back the old name,
        // and a replaced target with its old content.
        Names[e.To] = it->second;
        Names.erase(e.Path);
        break;
      }
      case Event::Kind::Unlink: {
        const auto it = Names.find(e.Path);
        if (it == Names.end()) break;
        const size_t node = it->second;
        Names.erase(it);
        // The inode may come back for another file; this node stays for a
        // durable name that still points to it.
        for (auto live = Live.begin(); live != Live.end(); ++live)
          if (live->second == node) {
            Live.erase(live);
            break;
          }
        break;
      }
    }
  }
};

std::string KindName(Event::Kind k) {
  // The order must follow the enumerators of Event::Kind, whose value is the index.
  static const char* names[] = {"create", "write", "truncate", "sync", "folder sync", "rename", "unlink"};
  return names[static_cast<int>(k)];
}

}  // namespace

PowerCut::PowerCut(const std::string& folder) : folder_(WithSlash(folder)) {
  // Record is static and finds its object through g_recording, so there is room for just one.
  if (g_recording != nullptr) throw std::logic_error("one PowerCut records at a time");
  for (const auto& entry : fs::directory_iterator(folder_)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    start_[name].assign(std::istreambuf_iterator<char>(in), {});
    struct stat st {};
    // Lets later events, which carry device and inode, find the node of a file that was there from
    // the start.
    if (stat(entry.path().c_str(), &st) == 0) startIds_[name] = {st.st_dev, st.st_ino};
  }
  g_recording = this;
  platform::file_events::SetRecorder(&PowerCut::Record);
}

PowerCut::~PowerCut() { Stop(); }

void PowerCut::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop.
  if (g_recording != this) return;
  platform::file_events::SetRecorder(nullptr);
  g_recording = nullptr;
}

void PowerCut::Record(const Event& e) {
  if (g_recording != nullptr) g_recording->events_.push_back(e);
}

std::map<std::string, std::string> PowerCut::After(size_t point) const {
  Replay r;
  for (const auto& [name, bytes] : start_) {
    // Files from the snapshot count as fully synced, bytes and names alike.
    r.Nodes.push_back({bytes, bytes});
    r.Names[folder_ + name] = r.Nodes.size() - 1;
    if (startIds_.count(name)) r.Live[startIds_.at(name)] = r.Nodes.size() - 1;
  }
  r.DurableNames = r.Names;
  // Point 0 gives the starting state; a point beyond the last event applies them all.
  for (size_t i = 0; i < point && i < events_.size(); ++i) r.Apply(events_[i]);
  std::map<std::string, std::string> files;
  // Goes by durable names and takes durable bytes, leaving out the lock file and whatever lies in
  // other folders.
  for (const auto& [path, node] : r.DurableNames)
    if (FolderPart(path) == folder_ && path.substr(folder_.size()) != "ostrak.lck")
      files[path.substr(folder_.size())] = r.Nodes[node].Durable;
  return files;
}

std::string PowerCut::Describe(size_t point) const {
  if (point == 0 || point > events_.size()) return "before any change";
  // The last event that After(point) applies, so both can be called with the same number.
  const Event& e = events_[point - 1];
  std::string text = KindName(e.What) + " " + e.Path;
  if (e.What == Event::Kind::Rename) text += " to " + e.To;
  if (e.What == Event::Kind::Write) text += " at " + std::to_string(e.Offset) + " (" + std::to_string(e.Bytes.size()) + " bytes)";
  return text;
}

void PutFiles(const std::string& folder, const std::map<std::string, std::string>& files) {
  // A file that stays keeps its inode, as through a real power cut: a
  // journal knows its table's files by theirs.
  for (const auto& entry : fs::directory_iterator(folder))
    if (!files.count(entry.path().filename().string())) fs::remove_all(entry.path());
  for (const auto& [name, bytes] : files) {
    // Opening for output truncates an existing file in place, which keeps its inode. `folder` must
    // end with a slash, since the name is simply appended.
    std::ofstream out(folder + name, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace ostrak::testing
