// TCustomConnection: a component that connects, tells its registered
// clients, and disconnects.
//
// - Connected while loading is remembered and applied in Loaded.
// - Clients register with an optional connect-change callback; datasets are
//   kept apart so a database can close them on disconnect.
// - No login dialog is built: LoginPrompt and OnLogin are stored for the
//   connections that ask their own handler.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"

namespace datalayer {

class TDataSet;
class TStringList;

using TConnectChangeEvent = std::function<void(TObject* sender, bool connecting)>;
using TLoginEvent = std::function<void(TObject* sender, TStringList& loginParams)>;

class TCustomConnection : public TComponent {
 public:
  explicit TCustomConnection(TComponent* owner);
  ~TCustomConnection() override;
  const char* ClassName() const override { return "TCustomConnection"; }

  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }
  bool Connected() { return GetConnected(); }
  void SetConnected(bool value);
  bool LoginPrompt() const { return loginPrompt_; }
  void SetLoginPrompt(bool value) { loginPrompt_ = value; }

  void RegisterClient(TObject* client, TConnectChangeEvent event = nullptr);
  void UnRegisterClient(TObject* client);
  int DataSetCount() const { return static_cast<int>(dataSets_.size()); }
  TDataSet* DataSets(int index) const { return dataSets_.at(index); }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;
  TLoginEvent OnLogin;

 protected:
  virtual void DoConnect() {}
  virtual void DoDisconnect() {}
  virtual bool GetConnected() { return false; }
  void SendConnectEvent(bool connecting);
  void Loaded() override;
  bool StreamedConnected() const { return streamedConnected_; }

 private:
  struct Client {
    TObject* client;
    TConnectChangeEvent event;
  };
  bool loginPrompt_ = false;
  bool streamedConnected_ = false;
  std::vector<Client> clients_;
  std::vector<TDataSet*> dataSets_;
};

}  // namespace datalayer
