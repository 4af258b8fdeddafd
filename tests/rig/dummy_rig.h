#pragma once
// Tests on Hamlib's dummy rig, once in this process (model 1) and once behind
// a rigctld on loopback (model 2): the fixture opens the radio of the case.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rig/radio.h"
#include "rig/rigctld.h"

namespace kvrigtest {

struct Where {
    const char* name;
    bool server;  // through rigctld
};

// Both places, named InProcess and Rigctld.
inline auto both_places()
{
    return ::testing::Values(Where{"InProcess", false}, Where{"Rigctld", true});
}
inline std::string place_name(const ::testing::TestParamInfo<Where>& info)
{
    return info.param.name;
}

class DummyRig : public ::testing::TestWithParam<Where> {
protected:
    // Skips the case when rigctld cannot be started.
    void SetUp() override
    {
        std::string port;
        int model = kvrig::kModelDummy;
        if (GetParam().server) {
            if (!server_.start())
                GTEST_SKIP() << server_.why_not();
            port = server_.address();
            model = kvrig::kModelNetRigctl;
        }
        std::string error;
        radio_ = kvrig::open(model, port, 0, &error);
        ASSERT_TRUE(radio_) << error;
    }
    rigctld server_;
    std::unique_ptr<kvrig::radio> radio_;
};

}  // namespace kvrigtest
