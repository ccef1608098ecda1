// ONNX Runtime as a reference for tests and benchmarks only: loaded through the program's own
// runtime binding from the `nc` folder, f32 tensors in and out, one thread. The program itself
// never links this.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/core/error.h"
#include "inference/inference.h"

namespace nyra::onnx::internal {
struct Api;
struct OrtEnv;
struct OrtSession;
struct OrtStatus;
}  // namespace nyra::onnx::internal

namespace nyra::inference::testing {

class OrtOracle {
 public:
  // Loads the library and creates one environment.
  static Result<std::shared_ptr<OrtOracle>> load(const std::string& library_path);
  ~OrtOracle();

  class Session {
   public:
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Runs the graph once on named f32 inputs; returns the named outputs.
    Result<std::vector<Tensor>> run(const std::vector<std::string>& input_names,
                                    const std::vector<Tensor>& inputs,
                                    const std::vector<std::string>& output_names) const;

   private:
    friend class OrtOracle;
    Session(std::shared_ptr<const OrtOracle> oracle, onnx::internal::OrtSession* session)
        : oracle_(std::move(oracle)), session_(session) {}
    std::shared_ptr<const OrtOracle> oracle_;
    onnx::internal::OrtSession* session_;
  };

  // Sequential execution, one intra- and one inter-operator thread, full graph optimisation.
  Result<std::unique_ptr<Session>> open(std::span<const std::uint8_t> model) const;

  struct Api;

 private:
  OrtOracle() = default;
  // Takes the status' message and releases it; success for none.
  Result<> check(onnx::internal::OrtStatus* status) const;
  const onnx::internal::Api* api_ = nullptr;  // the program's table of the runtime's entries
  onnx::internal::OrtEnv* env_ = nullptr;
  std::weak_ptr<const OrtOracle> self_;
};

}  // namespace nyra::inference::testing
