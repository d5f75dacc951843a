#pragma once
// The client against the Biostar2 simulator: the seed every case starts from
// and the fixture that logs in and reads what the simulator was asked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "api_client/Kivra_API.h"
#include "biostar_sim.h"

namespace client_test {

using namespace api_client;
using kivra_test::BiostarFault;
using kivra_test::BiostarRequest;
using kivra_test::BiostarSim;

constexpr const char* kSeed = R"({
  "logins": [{"login_id": "admin", "password": "secret", "user_id": "1", "name": "Administrator"},
             {"login_id": "quote\"back\\slash", "password": "p\"w\\d\n", "user_id": "2"}],
  "user_groups": [{"id": "1", "name": "All Users"},
                  {"id": "1002", "name": "Visitors", "parent_id": {"id": "1"}}],
  "cards": [{"id": "12", "card_id": "777"}],
  "users": [
    {"user_id": "65", "name": "Anna Puig", "email": "anna@example.com",
     "user_custom_fields": [{"custom_field": {"name": "Matrícula"}, "item": "1234ABC"}],
     "cards": [{"id": "12"}]},
    {"user_id": "66", "name": "Bernat Roca", "user_group_id": {"id": "1002"}},
    {"user_id": "2", "name": "Carla"}
  ],
  "event_types": [
    {"code": "4096", "name": "ENROLL_SUCCESS", "description": "enrolled"},
    {"code": "4352", "name": "UPDATE_AND_DELETE_X", "description": "both"},
    {"code": "4865", "name": "VERIFY_SUCCESS", "description": "none"}],
  "devices": [{"id": "541530887", "name": "BioEntry W2", "status": "1",
               "device_group_id": {"id": "1", "name": "All Devices"},
               "device_type_id": {"id": "7", "name": "BioEntry W2"}}],
  "doors": [{"id": "1", "name": "Main door"}, {"id": "2", "name": "Garage"}],
  "events": [{"id": "1", "datetime": "2024-05-01T08:00:00.00Z",
              "server_datetime": "2024-05-01T08:00:00.00Z", "event_type_id": {"code": "4865"},
              "device_id": {"id": "541530887", "name": "BioEntry W2"},
              "user_id": {"user_id": "65", "name": "Anna Puig"}, "hint": "1"}]
})";

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(const std::string& seed = kSeed) : sim_(seed) {
    api_.SetTimeouts(std::chrono::seconds(2), std::chrono::seconds(5));
  }

  void LoginAdmin() {
    TResponse r;
    api_.Login(r, sim_.url(), "admin", "secret");
    sim_.ClearRequests();
  }

  // The requests made since the last ClearRequests().
  std::vector<BiostarRequest> Requests() const { return sim_.Requests(); }
  BiostarRequest LastRequest() const {
    auto all = sim_.Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? BiostarRequest{} : all.back();
  }

  void Fault(int status, const std::string& body, const std::string& path = "") {
    BiostarFault f;
    f.status = status;
    f.body = body;
    f.path_contains = path;
    sim_.InjectFault(f);
  }

  BiostarSim sim_;
  TDM_KivraAPI api_;
};

}  // namespace client_test
