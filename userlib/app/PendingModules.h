#pragma once
// Stand-ins for the modules of the user process's controller that are not in this tree yet, each under
// the name and the container types its real class will have, so that the controller creates all twenty
// modules in their order and the rest of the process finds each one where it will be. They do nothing:
// no watched folder is delivered. Each is replaced by its real class (and this file shrinks) as that
// class arrives:
//
//   AutoDeliveryAdapter       (autodelivery/)    watched-folder delivery: nothing

#include <string>

#include "modules/base/IProcessModule.h"

class AutoDeliveryAdapter : public IProcessModule {
 public:
  std::string getModuleName() override { return "AutoDeliveryAdapter"; }
  void initialize() override {}
  void start() override {}
  void stop() override {}
  void cleanup() override {}
};
