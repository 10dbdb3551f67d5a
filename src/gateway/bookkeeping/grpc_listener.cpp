// The optional gRPC listener: the only source file that includes gRPC.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>

#include <chrono>
#include <stdexcept>

#include "gateway/bookkeeping/protocol_manager.hpp"

namespace qv::gateway {

class GrpcListener {
 public:
  explicit GrpcListener(int port) {
    grpc::ServerBuilder builder;
    int bound = 0;
    builder.AddListeningPort("[::]:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
    // A port that another process holds must fail here, not be shared.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    grpc::ResourceQuota quota("quillvane-grpc");
    quota.SetMaxThreads(10);
    builder.SetResourceQuota(quota);
    // A server without any service does not start: the generic one answers every call UNIMPLEMENTED.
    builder.RegisterCallbackGenericService(&unimplemented_);
    server_ = builder.BuildAndStart();
    if (!server_ || bound == 0) {
      if (server_) server_->Shutdown();
      throw std::runtime_error("не удалось занять порт " + std::to_string(port));
    }
  }
  ~GrpcListener() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_->Wait();
  }

 private:
  grpc::CallbackGenericService unimplemented_;
  std::unique_ptr<grpc::Server> server_;
};

void GrpcListenerDeleter::operator()(GrpcListener* listener) const { delete listener; }

GrpcListenerPtr start_grpc_listener(int port) { return GrpcListenerPtr(new GrpcListener(port)); }

}  // namespace qv::gateway
