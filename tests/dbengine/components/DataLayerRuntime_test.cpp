// The runtime classes under the dataset layer: the owner tree and its
// notifications, collection and string-list update blocks, streams,
// definitions, parameters, connections, database errors and the exception
// hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/Connection.h"
#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/FieldDefs.h"
#include "dbengine/components/datalayer/Params.h"
#include "platform/Exceptions.h"

namespace datalayer {
namespace {

// Remembers what it was told and when it is destroyed.
class Watcher : public TComponent {
 public:
  Watcher(TComponent* owner, std::vector<std::string>& log) : TComponent(owner), log_(log) {}
  ~Watcher() override { log_.push_back("destroyed " + Name()); }

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    if (operation == opRemove && component != this) log_.push_back(Name() + " saw " + component->Name() + " go");
  }

 private:
  std::vector<std::string>& log_;
};

TEST(DataLayerRuntime, OwnersFreeTheirComponentsAndTellTheOthers) {
  // Declared before outside so that it outlives it: ~Watcher writes to the log. Outside is still
  // alive at the final check, so its own end is not in the expected list.
  std::vector<std::string> log;
  auto outside = std::make_unique<Watcher>(nullptr, log);
  outside->SetName("Outside");
  {
    TComponent form(nullptr);
    auto* a = new Watcher(&form, log);
    a->SetName("A");
    auto* b = new Watcher(&form, log);
    b->SetName("B");
    // Clashes with A, the sibling under the same owner. The refused name must leave B as it was,
    // which FindComponent then shows, itself ignoring case.
    EXPECT_THROW(b->SetName("a"), platform::Exception) << "names are unique without regard to case";
    EXPECT_THROW(b->SetName("1x"), platform::Exception);
    EXPECT_EQ(form.FindComponent("b"), b);
    // Outside does not share an owner with B, so only this registration lets it hear of B; it
    // hears nothing of A.
    b->FreeNotification(outside.get());
    EXPECT_EQ(form.ComponentCount(), 2);
  }
  // B goes first (last inserted), then A; A hears of B through the owner,
  // Outside through its free notification.
  EXPECT_EQ(log, (std::vector<std::string>{"destroyed B", "Outside saw B go", "A saw B go", "destroyed A"}));
}

TEST(DataLayerRuntime, UpdateBlocksNotifyOnce) {
  TStringList list;
  int changes = 0;
  list.OnChange = [&](TObject*) { ++changes; };
  list.BeginUpdate();
  list.Add("SELECT *");
  list.Add("FROM girifree");
  list.BeginUpdate();
  list.Delete(0);
  // Closes the inner block only; the list is still inside the outer one, so OnChange must wait.
  list.EndUpdate();
  EXPECT_EQ(changes, 0);
  list.EndUpdate();
  EXPECT_EQ(changes, 1);
  // Replaces all lines with one notification. Both \r\n and \n end a line, and Text() writes \n
  // after each, the last included.
  list.SetText("a\r\nb\nc");
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Text(), "a\nb\nc\n");
  EXPECT_EQ(list.IndexOf("B"), 1);
  list.BeginUpdate();
  list.EndUpdate();
  EXPECT_EQ(changes, 2) << "an empty block changes nothing";

  // A collection runs one Update for a block of changes.
  class Counted : public TCollection {
   public:
    int updates = 0;

   protected:
    void Update(TCollectionItem*) override { ++updates; }
  } items;
  items.BeginUpdate();
  items.Add();
  items.Add();
  items.Delete(0);
  items.EndUpdate();
  EXPECT_EQ(items.updates, 1);
  EXPECT_EQ(items.Count(), 1);
}

TEST(DataLayerRuntime, MemoryStreamReadsWhatWasWritten) {
  TMemoryStream stream;
  stream.WriteBuffer("lap", 3);
  // Past the end, which is at 3: the write at 10 makes the size 11 and fills bytes 3 to 9 with
  // zeros, as buffer[5] shows.
  stream.SetPosition(10);
  stream.WriteBuffer("!", 1);
  EXPECT_EQ(stream.Size(), 11);
  stream.SetPosition(0);
  char buffer[11] = {};
  stream.ReadBuffer(buffer, 11);
  EXPECT_EQ(std::string(buffer, 3), "lap");
  EXPECT_EQ(buffer[5], 0);
  // The position is now 11, the end; ReadBuffer must raise when it can't deliver the full count,
  // while Read and Write at the negative position below return 0.
  EXPECT_THROW(stream.ReadBuffer(buffer, 1), platform::Exception);
  stream.SetPosition(-4);
  EXPECT_EQ(stream.Read(buffer, 1), 0);
  EXPECT_EQ(stream.Write(buffer, 1), 0);
  TMemoryStream copy;
  // A count of 0 copies the whole stream from its start, whatever its position, here -4.
  EXPECT_EQ(copy.CopyFrom(stream, 0), 11);
  EXPECT_EQ(copy.Bytes(), stream.Bytes());
}

TEST(DataLayerRuntime, DefinitionsAndParametersAreFoundWithoutRegardToCase) {
  TFieldDefs defs(nullptr);
  defs.Add("Transp", ftString, 10, true);
  defs.Add("tempo", ftInteger);
  EXPECT_EQ(defs.Find("TRANSP")->FieldNo(), 1);
  EXPECT_TRUE(defs.Find("transp")->Required());
  EXPECT_THROW(defs.Find("giro"), platform::EDatabaseError);
  EXPECT_THROW(defs.Add("TEMPO", ftInteger), platform::EDatabaseError);
  EXPECT_THROW(defs.Add("", ftInteger), platform::EDatabaseError);
  TIndexDefs indexes(nullptr);
  indexes.Add("indice1", "transp;data", {ixCaseInsensitive});
  EXPECT_THROW(indexes.Add("INDICE1", "idx", {}), platform::EDatabaseError);
  EXPECT_TRUE(indexes.Find("Indice1")->Options().Contains(ixCaseInsensitive));

  TParams params;
  // An ftUnknown parameter takes its type from its value, here ftInteger from Variant(7), and
  // counts as bound.
  params.CreateParam(ftUnknown, "Ptransp", ptInput)->SetValue(Variant(7));
  EXPECT_EQ(params.ParamByName("PTRANSP")->DataType(), ftInteger);
  EXPECT_TRUE(params.ParamByName("ptransp")->Bound());
  try {
    params.ParamByName("Pdata");
    FAIL();
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Parameter 'Pdata' not found");
  }
  params.ParamByName("Ptransp")->Clear();
  EXPECT_TRUE(params.ParamByName("Ptransp")->IsNull());
  // A cleared parameter reads as 0 through AsInteger, so only IsNull tells null from a real zero.
  EXPECT_EQ(params.ParamByName("Ptransp")->AsInteger(), 0);
  TParams copy;
  copy.CreateParam(ftUnknown, "ptransp", ptInput);
  // Matches by name without regard to case, so ptransp takes the null from Ptransp.
  copy.AssignValues(params);
  EXPECT_TRUE(copy.IsEqual(params)) << "the assignment takes the source's name too";
  EXPECT_TRUE(copy.Items(0)->IsNull());
}

TEST(DataLayerRuntime, ConnectionsTellTheirClientsAndLoadConnected) {
  class Connection : public TCustomConnection {
   public:
    using TCustomConnection::TCustomConnection;
    bool connected = false;

   protected:
    void DoConnect() override { connected = true; }
    void DoDisconnect() override { connected = false; }
    bool GetConnected() override { return connected; }
  } db(nullptr);
  std::vector<std::string> log;
  TObject client;
  db.RegisterClient(&client, [&](TObject*, bool connecting) { log.push_back(connecting ? "up" : "down"); });
  db.AfterConnect = [&](TObject*) { log.push_back("after connect"); };
  // Between BeginLoading and EndLoading SetConnected is only remembered; DoConnect runs at
  // EndLoading.
  db.BeginLoading();
  db.SetConnected(true);
  EXPECT_FALSE(db.connected) << "applied when loading ends";
  db.EndLoading();
  EXPECT_TRUE(db.connected);
  db.Close();
  // After this the client misses the second connect: the log gains another "after connect" but no
  // "up".
  db.UnRegisterClient(&client);
  db.Open();
  EXPECT_EQ(log, (std::vector<std::string>{"up", "after connect", "down", "after connect"}));
}

TEST(DataLayerRuntime, DatabaseErrorsNameTheirComponentAndTheHookHearsTheRest) {
  TComponent named(nullptr);
  named.SetName("Laps");
  try {
    DatabaseErrorFmt(texts::kFieldNotFound, {"giro"}, &named);
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Laps: Field 'giro' not found");
  }
  // Each placeholder takes the next text, %d as well; with two texts for three placeholders the
  // last becomes empty.
  EXPECT_EQ(FormatText("%s and %d, %s", {"a", "1"}), "a and 1, ");

  std::vector<std::string> heard;
  // The hook holds heard by reference, so the previous one must be restored before heard goes out
  // of scope.
  TExceptionHook previous = SetExceptionHook([&](const std::exception& e) { heard.push_back(e.what()); });
  HandleException(platform::EDatabaseError("shown"));
  // A silent abort must not reach the hook, so it is missing from the expected list.
  HandleException(platform::ESilentAbort());
  EXPECT_THROW(Abort(), platform::ESilentAbort);
  HandleCurrentException();  // outside a handler: nothing
  try {
    // Not a std::exception, so there is no text to pass on and the hook gets "Unknown exception".
    throw 42;
  } catch (...) {
    HandleCurrentException();
  }
  try {
    throw platform::EConvertError("bad text");
  } catch (...) {
    HandleCurrentException();
  }
  SetExceptionHook(previous);
  EXPECT_EQ(heard, (std::vector<std::string>{"shown", "Unknown exception", "bad text"}));
}

}  // namespace
}  // namespace datalayer
