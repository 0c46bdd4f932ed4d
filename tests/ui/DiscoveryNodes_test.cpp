// The decoder search's lines as nodes: the line helpers, one and two
// decoders, a lone address line, the outside rule, and decoder text that
// looks like markup staying exactly as sent.
#include "ui/DiscoveryNodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/NetworkAdapters.h"

namespace {

using ui::TDiscoveryChild;

std::vector<std::string> ThreeLines(const std::string& tail, const std::string& desc, const std::string& ip,
                                    const std::string& mask, const std::string& obtained = "Static") {
  const std::string mac = "MAC: 00-04-B7-" + tail + "; ";
  return {mac + "Desc: " + desc + "; Ver: \"4.2\"; Rel: 7", mac + "Name: \"SF\"; Index: 1",
          mac + "Active IP: " + ip + "; Active Subnet: " + mask + "; Obtained: " + obtained};
}

ui::TLocalAddresses Local(std::vector<std::string> addresses, std::vector<std::string> masks) {
  return {std::move(addresses), std::move(masks)};
}

TEST(DiscoveryLines, Helpers) {
  struct Case {
    std::string got, expected;
  };
  const Case cases[] = {
      {ui::GetDiscoveryMac("MAC: 00-04-B7-12-34-56; Desc: \"X\""), "00-04-B7-12-34-56"},
      {ui::GetDiscoveryMac("Desc: \"X\"; Ver: 1"), ""},        // no "MAC:"
      {ui::GetDiscoveryMac("MAC: 00-04-B7-12-34-56"), ""},     // no ";"
      {ui::GetDiscoveryMac("MAC:"), ""},                       // short
      {ui::GetDiscoveryMac("MAC;"), ""},
      {ui::GetDiscoveryMac("MAC:;x;"), ""},
      {ui::DropFirstField("a; b ;c"), "b ;c"},
      {ui::DropFirstField("no field"), ""},
      {ui::GetDiscoveryValue("IP:", "MAC: x; Active IP: 10.0.0.5; Active Subnet: 255.0.0.0"), "10.0.0.5"},
      {ui::GetDiscoveryValue("Subnet:", "Active Subnet: 255.0.0.0"), "255.0.0.0"},
      {ui::GetDiscoveryValue("Rel:", "Ver: 1; Rel: 7"), "7"},
      {ui::GetDiscoveryValue("Name:", "Ver: 1; Rel: 7"), ""},  // missing key
      {ui::GetDiscoveryValue("Rel:", "Rel:"), ""},             // key at the end
      {ui::DequoteValue("\"Finish \"\"A\"\"\""), "Finish \"A\""},
      {ui::DequoteValue("\"\""), ""},
      {ui::DequoteValue("plain \"x\""), "plain \"x\""},
      {ui::DequoteValue("\"open"), "open"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(DiscoveryLines, OneDecoderIsOneNodeInTheReadersOrder) {
  const auto nodes = ui::BuildDiscoveryNodes(ThreeLines("12-34-56", "\"X\"", "192.168.1.50", "255.255.255.0"),
                                             Local({"192.168.1.2"}, {"255.255.255.0"}));
  ASSERT_EQ(nodes.size(), 1u);
  const ui::TDiscoveryNode& n = nodes[0];
  EXPECT_EQ(n.TitleText(), "\"X\" - IP:192.168.1.50");
  EXPECT_EQ(n.title[0], (ui::TTitleRun{"\"X\"", true}));
  EXPECT_FALSE(n.outsideColours);
  EXPECT_EQ(n.stateIndex, -1);
  EXPECT_EQ(n.data.mac, "00-04-B7-12-34-56");
  EXPECT_EQ(n.data.ip, "192.168.1.50");
  EXPECT_EQ(n.data.dhcp, 0);
  EXPECT_EQ(n.children, (std::vector<TDiscoveryChild>{{"Serial:", "00-04-B7-12-34-56", true},
                                                      {"Ver.:", "4.2", false},
                                                      {"Rel.:", "7", false},
                                                      {"Name:", "\"SF\"", true},
                                                      {"Index:", "1", false},
                                                      {"Active IP:", "192.168.1.50", true},
                                                      {"Active Subnet:", "255.255.255.0", true},
                                                      {"Obtained:", "Static", false}}));
}

TEST(DiscoveryLines, TwoDecodersAndALoneAddressLine) {
  auto a = ThreeLines("00-00-01", "\"A\"", "10.0.0.5", "255.0.0.0", "DHCP");
  auto b = ThreeLines("00-00-02", "\"B\"", "10.0.0.6", "255.0.0.0");
  const std::vector<std::string> lines = {b[0], a[0], a[1], b[2], a[2], b[1]};
  const auto nodes = ui::BuildDiscoveryNodes(lines, Local({"10.1.1.1"}, {"255.0.0.0"}));
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].TitleText(), "\"B\" - IP:10.0.0.6");
  EXPECT_EQ(nodes[1].TitleText(), "\"A\" - IP:10.0.0.5");
  EXPECT_EQ(nodes[1].data.dhcp, 1);

  const auto lone = ui::BuildDiscoveryNodes({a[2]}, {});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].TitleText(), " - IP:");
  EXPECT_EQ(lone[0].children, (std::vector<TDiscoveryChild>{
                                  {"Serial:", "00-04-B7-00-00-01", true}, {"Ver.:", "", false}, {"Rel.:", "", false}}));
}

TEST(DiscoveryLines, OutsideRule) {
  struct Case {
    const char* address;
    const char* mask;
    std::vector<platform::NetworkAdapter> adapters;
    bool outside;
  };
  const Case cases[] = {
      {"10.0.0.5", "255.0.0.0", {{"eth0", "192.168.1.2", "255.255.255.0"}}, true},
      {"192.168.1.50", "255.255.255.0", {{"eth0", "192.168.1.2", "255.255.0.0"}}, true},  // mask texts differ
      {"192.168.1.50", "255.255.255.0", {{"eth0", "192.168.1.2", "255.255.255.0"}}, false},
      {"192.168.1.50", "255.255.255.0",
       {{"eth0", "172.16.0.1", "255.255.0.0"}, {"eth1", "192.168.1.9", "255.255.255.0"}}, false},
      {"192.168.2.50", "255.255.255.0", {{"eth0", "192.168.1.2", "255.255.255.0"}}, true},
      {"1.2.3.4", "0.0.0.0", {{"eth0", "0.0.0.0", "0.0.0.0"}}, true},  // an adapter at 0.0.0.0 is no adapter
      {"192.168.1.x", "255.255.255.0", {{"eth0", "192.168.1.2", "255.255.255.0"}}, true},
      {"192.168.1.50", "255.255.255.0 ", {{"eth0", "192.168.1.2", "255.255.255.0 "}}, true},
      {"192.168.1.256", "255.255.255.0", {{"eth0", "192.168.1.2", "255.255.255.0"}}, true},
      {"", "", {}, true},
  };
  for (const Case& c : cases) {
    platform::SetAdapterSource([&c] {
      std::vector<platform::NetworkAdapter> kept;
      for (const auto& a : c.adapters)
        if (a.address != "0.0.0.0") kept.push_back(a);  // as the system list gives them
      return kept;
    });
    ui::TLocalAddresses local;
    EXPECT_EQ(ui::GetLocalAddresses(local), 0);
    EXPECT_EQ(ui::IsOutside(c.address, c.mask, local), c.outside) << c.address << "/" << c.mask;
    const auto nodes = ui::BuildDiscoveryNodes(ThreeLines("12-34-56", "\"X\"", c.address, c.mask), local);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].outsideColours, c.outside) << c.address;
    EXPECT_EQ(nodes[0].stateIndex, c.outside ? 1 : -1);
  }
  platform::SetAdapterSource({});
}

TEST(DiscoveryLines, DecoderTextIsNeverMarkup) {
  const std::string desc = "<img src=\"file:///etc/hostname\"> clLime IP: <B>x";
  const auto nodes = ui::BuildDiscoveryNodes(ThreeLines("12-34-56", desc, "192.168.1.50", "255.255.255.0"),
                                             Local({"192.168.1.2"}, {"255.255.255.0"}));
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].title[0].text, desc);
  EXPECT_EQ(nodes[0].TitleText(), desc + " - IP:192.168.1.50");
  EXPECT_FALSE(nodes[0].outsideColours);
}

}  // namespace
