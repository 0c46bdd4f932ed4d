// Connections: the connect and disconnect brackets with their events, and
// the client list. Clients are told in registration order; a client may
// unregister while being told (the list is copied first).
#include "dbengine/components/datalayer/Connection.h"

#include <algorithm>

#include "dbengine/components/datalayer/DataSet.h"

namespace datalayer {

TCustomConnection::TCustomConnection(TComponent* owner) : TComponent(owner) {}

TCustomConnection::~TCustomConnection() {
  Destroying();
  clients_.clear();
  dataSets_.clear();
}

void TCustomConnection::SetConnected(bool value) {
  if (ComponentState().Contains(csReading)) {
    streamedConnected_ = value;
    return;
  }
  if (value == GetConnected()) return;
  if (value) {
    if (BeforeConnect) BeforeConnect(this);
    DoConnect();
    SendConnectEvent(true);
    if (AfterConnect) AfterConnect(this);
    return;
  }
  if (BeforeDisconnect) BeforeDisconnect(this);
  SendConnectEvent(false);
  DoDisconnect();
  if (AfterDisconnect) AfterDisconnect(this);
}

void TCustomConnection::Loaded() {
  TComponent::Loaded();
  if (streamedConnected_) {
    streamedConnected_ = false;
    SetConnected(true);
  }
}

void TCustomConnection::RegisterClient(TObject* client, TConnectChangeEvent event) {
  if (auto* dataSet = dynamic_cast<TDataSet*>(client)) dataSets_.push_back(dataSet);
  clients_.push_back({client, std::move(event)});
}

void TCustomConnection::UnRegisterClient(TObject* client) {
  dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), client), dataSets_.end());
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [client](const Client& c) { return c.client == client; }),
                 clients_.end());
}

void TCustomConnection::SendConnectEvent(bool connecting) {
  const std::vector<Client> clients = clients_;
  for (const Client& c : clients) {
    const bool stillRegistered = std::any_of(clients_.begin(), clients_.end(),
                                             [&c](const Client& r) { return r.client == c.client; });
    if (stillRegistered && c.event) c.event(this, connecting);
  }
}

}  // namespace datalayer
