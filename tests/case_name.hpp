#pragma once
// Names each case of a parameterised suite after its `name` field, so test
// names stay short, stable from run to run and selectable with `ctest -R`.

#include <gtest/gtest.h>

#include <string>

namespace orvik::testing_support {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace orvik::testing_support
