#ifndef TARVEL_SECRETS_STORE_CONTRACT_H_
#define TARVEL_SECRETS_STORE_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "secrets/store.h"

namespace tarvel::secrets {

// The behaviours every Store shares, run against each implementation: a test
// binary instantiates StoreContractTest with its factory.
struct StoreFactory {
  std::string name;
  std::function<std::unique_ptr<Store>(std::string service)> make;
};

inline void PrintTo(const StoreFactory& factory, std::ostream* os) { *os << factory.name; }

class StoreContractTest : public ::testing::TestWithParam<StoreFactory> {
 protected:
  std::unique_ptr<Store> Make(std::string service = std::string(kServiceName)) {
    return GetParam().make(std::move(service));
  }
};

}  // namespace tarvel::secrets

#endif  // TARVEL_SECRETS_STORE_CONTRACT_H_
