// Kubernetes clusters from the factory and their admin kubeconfig through the real binary.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.hpp"
#include "util.hpp"

using e2e::Args;
using e2e::ErrorDoc;
using e2e::ErrorOf;
using e2e::Json;
using e2e::Member;
using veskjson::Array;
using veskjson::Object;
using veskjson::Value;

namespace {

const std::string kClusters = "/factory/v1/clusters";
const std::string kSecrets = "/v1/kubernetes/api/v1/namespaces/";

struct Freer {
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// The value after "<key>: " on the kubeconfig's line holding it.
std::string field(const std::string& yaml, const std::string& key) {
  const std::size_t at = yaml.find(key + ": ");
  if (at == std::string::npos) return "";
  const std::size_t from = at + key.size() + 2;
  return yaml.substr(from, yaml.find('\n', from) - from);
}

std::string decoded(const std::string& yaml, const std::string& key) {
  return vesksim::Base64Decode(field(yaml, key)).value_or("");
}

Owned<BIO> memory(const std::string& pem) { return Owned<BIO>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

// Every certificate of a PEM bundle in a trust store; null when it holds none.
Owned<X509_STORE> trustOf(const std::string& pem) {
  Owned<X509_STORE> store(X509_STORE_new());
  Owned<BIO> in = memory(pem);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();
  return n > 0 ? std::move(store) : nullptr;
}

// The OpenSSL verdict on the client certificate against the store, for TLS client use.
std::string verifyClient(X509_STORE* store, X509* cert) {
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  if (X509_verify_cert(ctx.get()) == 1) return "ok";
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// A TLS handshake with host:port of an https URL that trusts only the store's
// certificates and checks the name; "ok" or why it failed.
std::string handshake(const std::string& url, X509_STORE* store) {
  const std::string rest = url.substr(url.find("://") + 3);
  const std::string hostPort = rest.substr(0, rest.find('/'));
  const std::string host = hostPort.substr(0, hostPort.find(':'));
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()));
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(ctx.get(), store);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  Owned<BIO> conn(BIO_new_ssl_connect(ctx.get()));
  SSL* ssl = nullptr;
  BIO_get_ssl(conn.get(), &ssl);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  BIO_set_conn_hostname(conn.get(), hostPort.c_str());
  if (BIO_do_handshake(conn.get()) != 1) {
    const long why = SSL_get_verify_result(ssl);
    ERR_clear_error();
    return why == X509_V_OK ? "handshake failed" : X509_verify_cert_error_string(why);
  }
  return "ok";
}

}  // namespace

class Cluster : public e2e::SimTest {
 protected:
  // A cluster made through the factory and waited for until it is ready.
  void ready(const std::string& name, std::vector<std::string> flags = {}) {
    auto r = vesk(Args({{"cluster", "create", name}, flags}));
    ASSERT_EQ(r.exit, 0) << r.err;
    r = vesk({"wait", "cluster", name, "--for", "ready"});
    ASSERT_EQ(r.exit, 0) << r.err;
  }
};

// Every write under --dry-run: flags sent only when given, the two autoscaling rules passed.
TEST_F(Cluster, DryRunShowsEachRequest) {
  expectDryRuns({
      {{"cluster", "create", "demo"}, "POST", kClusters, Object{{"name", "demo"}}},
      {{"cluster", "create", "demo", "--workers", "1"}, "POST", kClusters, Object{{"name", "demo"}, {"worker_count", 1}}},
      {{"cluster", "create", "demo", "--workers", "0", "--cp-replicas", "3", "--version", "v1.31.1", "--flavor",
        "m1.large", "--image", "Ubuntu-24.04"},
       "POST",
       kClusters,
       Object{{"cp_replicas", 3},
              {"flavor", "m1.large"},
              {"image", "Ubuntu-24.04"},
              {"name", "demo"},
              {"version", "v1.31.1"},
              {"worker_count", 0}}},
      {{"cluster", "scale", "demo", "--workers", "-1"}, "PATCH", kClusters + "/demo/scale", Object{{"worker_count", -1}}},
      {{"cluster", "autoscaling", "demo", "--max", "3"},
       "PATCH",
       kClusters + "/demo/autoscaling",
       Object{{"enabled", true}, {"max", 3}, {"min", 0}}},
      {{"cluster", "autoscaling", "demo", "--min", "3", "--max", "3"},
       "PATCH",
       kClusters + "/demo/autoscaling",
       Object{{"enabled", true}, {"max", 3}, {"min", 3}}},
      {{"cluster", "autoscaling", "demo", "--enabled=false"},
       "PATCH",
       kClusters + "/demo/autoscaling",
       Object{{"enabled", false}}},
      {{"cluster", "delete", "demo", "--yes"}, "DELETE", kClusters + "/demo", Value()},
  });
}

TEST_F(Cluster, LocalRefusalsSendNothing) {
  expectUsageErrors({
      {{"cluster", "autoscaling", "demo"},
       e2e::UsageReport("--max is required when enabling autoscaling: the ceiling is what tenant-quota admission "
                        "charges, so it cannot default")},
      {{"cluster", "autoscaling", "demo", "--min", "4", "--max", "3", "--dry-run"},
       e2e::UsageReport("--min 4 exceeds --max 3: an empty range gives the autoscaler no legal size to converge to")},
      {{"cluster", "scale", "demo"}, "error: required flag(s) \"workers\" not set\n"},
      {{"cluster", "get"}, "error: accepts 1 arg(s), received 0\n"},
  });
  expectApprovals({{{"cluster", "delete", "demo"}, "Delete cluster demo"}});
}

// Disabling with range flags says they are unused and sends enabled alone.
TEST_F(Cluster, DisablingIgnoresTheRange) {
  ready("demo");
  auto r = vesk({"cluster", "autoscaling", "demo", "--enabled=false", "--min", "2", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "vesk: --min is unused — --enabled=false clears the autoscaler annotations entirely\n");
  EXPECT_EQ(sent("PATCH", kClusters + "/demo/autoscaling"), Value(Object{{"enabled", false}}));
}

// Create, wait, get with and without services, scale, hand the count to the autoscaler and back, delete.
TEST_F(Cluster, Lifecycle) {
  auto r = vesk({"cluster", "create", "demo", "--workers", "2", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Member(Json(r.out), "phase"), Value("provisioning"));
  ASSERT_EQ(vesk({"wait", "cluster", "demo", "--for", "ready"}).exit, 0);

  r = vesk({"cluster", "list", "-o", "table"});
  EXPECT_EQ(e2e::Headers(r.out),
            (std::vector<std::string>{"NAME", "PHASE", "VERSION", "ENDPOINT", "READY", "DESIRED", "AUTOSCALING"}));
  EXPECT_NE(r.out.find("demo  ready  v1.30.2  " + sim().baseURL() + "/k8s/demo  2      2        false"),
            std::string::npos)
      << r.out;

  r = vesk({"cluster", "get", "demo", "-o", "table"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(e2e::EndsWith(r.out, "\nno LoadBalancer services\n")) << r.out;
  control("PATCH", "/resources/clusters/demo",
          Object{{"load_balancers", Array{Object{{"namespace", "shop"}, {"name", "web"}, {"address", "10.0.0.40"},
                                                 {"ports", Array{443}}}}}});
  r = vesk({"cluster", "get", "demo", "-o", "table"});
  const std::string tail = r.out.substr(r.out.find("LoadBalancer services:\n"));
  EXPECT_EQ(tail, "LoadBalancer services:\nNAMESPACE  NAME  ADDRESS    PORTS\nshop       web   10.0.0.40  [443]\n");

  r = vesk({"cluster", "scale", "demo", "--workers", "3", "-o", "json", "--query", "workers.desired"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value(3));

  ASSERT_EQ(vesk({"cluster", "autoscaling", "demo", "--min", "1", "--max", "5"}).exit, 0);
  r = vesk({"cluster", "scale", "demo", "--workers", "4", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(ErrorOf(r).getString("code"), "conflict");
  EXPECT_NE(ErrorOf(r).getString("message").find("`vesk cluster autoscaling demo --enabled=false`"), std::string::npos);
  ASSERT_EQ(vesk({"cluster", "autoscaling", "demo", "--enabled=false"}).exit, 0);
  EXPECT_EQ(vesk({"cluster", "scale", "demo", "--workers", "4"}).exit, 0);

  r = vesk({"cluster", "delete", "demo", "--yes", "-o", "json", "--query", "phase"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(Json(r.out), Value("deleting"));
}

// Under json and yaml the cluster alone is printed, one document that holds its
// services; only the table adds the services' own table or the line saying there are none.
TEST_F(Cluster, GetPrintsOneDocumentUnderJSONAndYAML) {
  const Value web = Object{{"namespace", "shop"}, {"name", "web"}, {"address", "10.0.0.40"}, {"ports", Array{443}}};
  seed("clusters", Object{{"name", "bare"}, {"phase", "ready"}, {"load_balancers", Array{}}});
  seed("clusters", Object{{"name", "shop"}, {"phase", "ready"}, {"load_balancers", Array{web}}});
  for (const std::string& name : {std::string("bare"), std::string("shop")}) {
    SCOPED_TRACE(name);
    auto r = vesk({"cluster", "get", name, "-o", "json"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const Value got = Json(r.out);  // fails on anything after the document
    EXPECT_EQ(Member(got, "name"), Value(name));
    EXPECT_EQ(Member(got, "load_balancers"), name == "shop" ? Value(Array{web}) : Value(Array{}));

    r = vesk({"cluster", "get", name, "-o", "yaml"});
    ASSERT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out.find("LoadBalancer services"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("load_balancers:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name: " + name + "\n"), std::string::npos) << r.out;
  }
  const auto r = vesk({"cluster", "get", "shop", "-o", "table"});
  EXPECT_NE(r.out.find("\nLoadBalancer services:\nNAMESPACE  NAME  ADDRESS    PORTS\nshop       web   10.0.0.40  [443]\n"),
            std::string::npos)
      << r.out;
}

// The factory's refusals: by phase, by range, and tenant-quota admission with the numbers.
TEST_F(Cluster, FactoryRefusals) {
  ready("big", {"--workers", "6"});
  settle(60000);
  ASSERT_EQ(vesk({"cluster", "create", "young", "--workers", "5"}).exit, 0);
  expectRefusals({
      {{"cluster", "scale", "young", "--workers", "2"}, "conflict",
       "cluster young is provisioning; change its workers once it is ready"},
      {{"cluster", "autoscaling", "big", "--max", "8"}, "conflict",
       "tenant-quota admission refused the autoscaling ceiling: 8 worker node(s) + 5 held by the other clusters' "
       "worst cases = 13 > the tier's grant of 12 worker nodes"},
      {{"cluster", "create", "third", "--workers", "2"}, "conflict",
       "tenant-quota admission refused the new cluster: 2 worker node(s) + 11 held by the other clusters' worst "
       "cases = 13 > the tier's grant of 12 worker nodes"},
      {{"cluster", "create", "demo", "--workers", "11"}, "validation_error", "Input should be less than or equal to 10"},
      {{"cluster", "create", "big"}, "conflict", "cluster big already exists"},
      {{"cluster", "get", "nope"}, "not_found", "cluster nope not found"},
  });
}

// The admin kubeconfig: decoded and written raw whatever the format; nothing on stdout when it cannot be.
TEST_F(Cluster, KubeconfigIsWrittenRaw) {
  ready("demo");
  auto r = vesk({"cluster", "kubeconfig", "demo", "-o", "json"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.rfind("apiVersion: v1\nkind: Config\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("    server: " + sim().baseURL() + "/k8s/demo\n"), std::string::npos);
  only("GET", kSecrets + "default/secrets/demo-admin-kubeconfig");

  fault(Object{{"method", "GET"},
               {"path", kSecrets + "default/secrets/demo-admin-kubeconfig"},
               {"status", 200},
               {"json", Object{{"data", Object{{"admin.conf", vesksim::Base64("apiVersion: v1\nno newline at the end")}}}}}});
  r = vesk({"cluster", "kubeconfig", "demo", "-o", "yaml"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "apiVersion: v1\nno newline at the end");
}

// The kubeconfig holds up outside vesk: its CA and client certificate are PEM that
// OpenSSL reads, the client certificate and key belong together and chain to the CA, and
// the server it names presents a certificate the CA verifies.
TEST_F(Cluster, KubeconfigIsAWorkingOne) {
  ready("demo");
  auto r = vesk({"cluster", "kubeconfig", "demo"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string kubeconfig = r.out;

  Owned<X509_STORE> trust = trustOf(decoded(kubeconfig, "certificate-authority-data"));
  ASSERT_TRUE(trust) << "certificate-authority-data holds no PEM certificate";
  const std::string certPEM = decoded(kubeconfig, "client-certificate-data");
  const std::string keyPEM = decoded(kubeconfig, "client-key-data");
  Owned<X509> cert(PEM_read_bio_X509(memory(certPEM).get(), nullptr, nullptr, nullptr));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(memory(keyPEM).get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert) << "client-certificate-data holds no PEM certificate";
  ASSERT_TRUE(key) << "client-key-data holds no PEM private key";
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(verifyClient(trust.get(), cert.get()), "ok");
  EXPECT_EQ(handshake(field(kubeconfig, "server"), trust.get()), "ok");

  // A second read is the same Secret; another cluster has a certificate of its own.
  EXPECT_EQ(vesk({"cluster", "kubeconfig", "demo"}).out, kubeconfig);
  ready("other");
  EXPECT_NE(decoded(vesk({"cluster", "kubeconfig", "other"}).out, "client-certificate-data"), certPEM);
}

// What kubectl makes of the file, where kubectl is installed.
TEST_F(Cluster, KubeconfigReadsInKubectl) {
  const std::string kubectl = e2e::OnPath("kubectl");
  if (kubectl.empty()) GTEST_SKIP() << "kubectl is not installed";
  ready("demo");
  auto r = vesk({"cluster", "kubeconfig", "demo"});
  ASSERT_EQ(r.exit, 0) << r.err;
  const std::string kubeconfig = r.out;
  const std::string file = home() + "/demo.kubeconfig";
  e2e::WriteFile(file, kubeconfig);
  auto run = [&](std::vector<std::string> args) {
    e2e::Run k;
    k.program = kubectl;
    k.args = Args({{"--kubeconfig", file}, args});
    k.home = home();
    k.stdinDevNull = true;
    return e2e::RunVesk(k);
  };

  r = run({"config", "view", "--raw", "-o", "jsonpath={.users[0].user.client-key-data}"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, field(kubeconfig, "client-key-data"));
  r = run({"config", "view", "--raw", "-o", "jsonpath={.clusters[0].cluster.server}"});
  EXPECT_EQ(r.out, sim().baseURL() + "/k8s/demo");
  r = run({"config", "get-contexts", "-o", "name"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "kubernetes-admin@demo\n");
  // Talking to the server reads every certificate and key in the file and checks the
  // server's certificate against the file's authority.
  r = run({"version", "-o", "json", "--request-timeout", "10s"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("\"gitVersion\": \"v1.30.2\""), std::string::npos) << r.out;
}

TEST_F(Cluster, KubeconfigFailures) {
  settle(60000);
  ASSERT_EQ(vesk({"cluster", "create", "young"}).exit, 0);
  seed("clusters", Object{{"name", "odd"}});
  fault(Object{{"method", "GET"},
               {"path", kSecrets + "default/secrets/odd-admin-kubeconfig"},
               {"status", 200},
               {"json", Object{{"data", Object{{"admin.conf", "not base64!"}}}}}});
  const struct {
    std::string name;
    std::string code;
    std::string message;
    int status;
  } cases[] = {
      {"young", "error",
       "secret young-admin-kubeconfig in namespace default carries no admin.conf (control plane still provisioning?)", 0},
      {"odd", "error", "decode the admin.conf secret: illegal base64 data", 0},
      {"nope", "not_found", "secrets \"nope-admin-kubeconfig\" not found", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = vesk({"cluster", "kubeconfig", c.name, "-o", "json"});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Json(r.err), ErrorDoc(c.code, c.message, c.status));
  }
}

// The namespace comes from the context.
TEST_F(Cluster, KubeconfigReadsTheContextsNamespace) {
  ready("demo");
  std::string cfg = e2e::ReadFile(configPath());
  cfg.replace(cfg.find("\"api_url\""), 0, "\"cluster_namespace\": \"kaas\", ");
  e2e::WriteFile(configPath(), cfg);
  auto r = vesk({"cluster", "kubeconfig", "demo", "-o", "json"});
  EXPECT_EQ(r.exit, 1);
  only("GET", kSecrets + "kaas/secrets/demo-admin-kubeconfig");
}

TEST_F(Cluster, CompletesClusterNames) {
  ready("demo");
  for (std::string cmd : {"get", "scale", "autoscaling", "delete", "kubeconfig"}) {
    auto r = vesk({"__complete", "cluster", cmd, ""});
    EXPECT_EQ(r.out.rfind("demo\tdemo\n", 0), 0u) << cmd << ": " << r.out;
  }
}
