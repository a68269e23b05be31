// Importing, creating and trusting certificates, and the empty store as the
// way to a first signature.

#include <sys/stat.h>

#include <optional>

#include "OperationsTest.h"
#include "operations/Certificates.h"
#include "support/Forge.h"

namespace quilvane::test {

class CertificatesTest : public OperationsTest {
  protected:
    // The files of the personal store, each with its permissions.
    std::vector<std::string> stored() {
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(home.my())) {
            struct stat info {};
            stat(entry.path().c_str(), &info);
            files.push_back(entry.path().filename().string() + " " +
                            std::to_string(info.st_mode & 0777));
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

TEST_F(CertificatesTest, ImportsEachFormatOnceItsSecretsAreCheckedNeverOverwriting) {
    const fs::path p12 = dir / "alice.p12", pem = dir / "bob.pem", cer = dir / "carol.cer";
    Openssl("pkcs12 -export -passout pass:p12-pw -out", p12, "-in", pki.alice.cert, "-inkey",
            pki.alice.key);
    Openssl("pkcs8 -topk8 -v2 aes-256-cbc -passout pass:key-pw -in", pki.bob.key, "-out", pem);
    WriteFile(pem, ReadFile(pki.bob.cert) + ReadFile(pem));
    Openssl("x509 -outform DER -in", pki.carol.cert, "-out", cer);
    const std::string carol = cer;

    // The file, the passphrases typed (none: cancel), the outcome, the message
    // ("" for none) and how many files the store then holds.
    using Typed = std::vector<std::string>;
    using Case = std::tuple<std::string, Typed, Outcome, std::string, std::size_t>;
    for (const auto& [path, typed, outcome, message, count] : {
             Case{p12, Typed{"guess", "again", "p12"}, Outcome::Failed,
                  "CAPICOM error found : The passphrase for \"alice.p12\" is wrong.", 0},
             Case{p12, Typed{}, Outcome::Cancelled, "", 0},
             Case{p12, Typed{"p12-pw"}, Outcome::Completed,
                  "Imported the certificate of Alice Example into your certificates:\r\n" +
                      (home.my() / "alice.p12").string(),
                  2},
             // A second copy lands beside the first.
             Case{p12, Typed{"p12-pw"}, Outcome::Completed, "Imported*", 4},
             Case{pem, Typed{"key-pw"}, Outcome::Completed,
                  "Imported the certificate of Bob Example*", 5},
             Case{carol, Typed{}, Outcome::Completed, "Imported*", 6},
             Case{pki.alice.key.string(), Typed{}, Outcome::Failed,
                  "CAPICOM error found : The file \"alice.key\" holds no certificate that can be "
                  "read.",
                  6},
         }) {
        SCOPED_TRACE(path);
        ScriptedUserInterface person;
        person.passphrases.assign(typed.begin(), typed.end());
        EXPECT_EQ(ImportCertificate(person, path), outcome);
        ASSERT_EQ(person.messages.size(), message.empty() ? 0u : 1u);
        if (!message.empty()) {
            EXPECT_PRED2(Like, person.messages[0].text, message);
            EXPECT_PRED2(Like, person.messages[0].notes.informative,
                         path == carol ? "The file holds no private key for it*" : "");
        }
        EXPECT_EQ(stored().size(), count);
    }
    // A PKCS #12 file's certificate is kept beside it, for the list to ask nothing.
    EXPECT_EQ(stored(),
              (std::vector<std::string>{"alice-2.crt 420", "alice-2.p12 384", "alice.crt 420",
                                        "alice.p12 384", "bob.pem 384", "carol.cer 384"}));
    EXPECT_EQ(ReadFile(home.my() / "alice-2.p12"), ReadFile(p12));
}

TEST_F(CertificatesTest, AnImportedPkcs12FileAsksItsPassphraseOnlyWhenItsCertificateIsChosen) {
    const fs::path p12 = dir / "alice.p12";
    Openssl("pkcs12 -export -passout pass:p12-pw -out", p12, "-in", pki.alice.cert, "-inkey",
            pki.alice.key, "-certfile", pki.pki.root().cert);
    ui.passphrases = {"p12-pw"};
    ASSERT_EQ(ImportCertificate(ui, p12.string()), Outcome::Completed);
    install(pki.bob);
    const std::string input = file("memo.txt", "memo");

    // Bob's certificate, then Alice's: cancelled, an empty answer (no try),
    // then wrong, wrong and right.
    using Typed = std::vector<std::optional<std::string>>;
    using Case = std::tuple<std::size_t, Typed, Outcome, std::size_t>;
    for (const auto& [pick, typed, outcome, asked] : {
             Case{1, Typed{}, Outcome::Completed, 0},
             Case{0, Typed{std::nullopt}, Outcome::Cancelled, 1},
             Case{0, Typed{""}, Outcome::Cancelled, 1},
             Case{0, Typed{"guess", "again", "p12-pw"}, Outcome::Completed, 3},
         }) {
        SCOPED_TRACE(pick);
        ScriptedUserInterface person;
        person.picks = {pick};
        person.passphrases.assign(typed.begin(), typed.end());
        fs::remove(input + ".sig");
        EXPECT_EQ(SignFile(person, input, input + ".sig"), outcome);
        ASSERT_EQ(person.pickLists.size(), 1u);
        EXPECT_EQ(person.pickLists[0].size(), 2u) << "the root kept beside is not offered";
        EXPECT_EQ(person.passphrasePrompts.size(), asked);
    }
}

TEST_F(CertificatesTest, AFirstCertificateIsCreatedSignedWithAndTrustedForCoSigning) {
    const std::string input = file("memo.txt", "memo");
    // The empty store says where it looked and takes a new certificate.
    ui.emptyStoreChoices.push_back(
        {EmptyStoreChoice::Kind::Create,
         {},
         CertificateRequest{{"Ada Lovelace", "ada@example.org", NewKeyType::P256},
                            Secret("ada-pw")}});
    ui.picks = {0};
    ui.passphrases = {"ada-pw"};
    EXPECT_EQ(SignFile(ui, input, input + ".sig"), Outcome::Completed);
    EXPECT_EQ(ui.emptyStorePlaces.size(), 1u);
    EXPECT_EQ(stored(), (std::vector<std::string>{"Ada-Lovelace.crt 420", "Ada-Lovelace.pem 384"}));
    const std::string withKey = (home.my() / "Ada-Lovelace.pem").string();
    EXPECT_NE(ReadFile(withKey).find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
    // The certificate alone, to give to others.
    const std::string created = (home.my() / "Ada-Lovelace.crt").string();
    EXPECT_EQ(ReadFile(created).find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(Openssl("x509 -noout -subject -ext subjectAltName -in", fs::path(created)),
              "subject=CN = Ada Lovelace, emailAddress = ada@example.org\n"
              "X509v3 Subject Alternative Name: \n    email:ada@example.org\n");
    EXPECT_EQ(openedByOpenssl(input + ".sig"), "memo");

    // Bob co-signs only once he trusts Ada's certificate, after seeing its fingerprint.
    StoreHome bobs(dir / "bob");
    bobs.add({pki.bob.cert, pki.bob.key});
    ScriptedUserInterface bob;
    bob.picks = {0};
    EXPECT_EQ(CoSignContent(bob, input + ".sig", input + ".sig"), Outcome::Failed);
    const std::string fingerprint =
        Openssl("x509 -noout -fingerprint -sha256 -in", fs::path(created)).substr(19);
    for (bool yes : {false, true}) {
        bob.answers = {yes};
        EXPECT_EQ(TrustCertificate(bob, created), yes ? Outcome::Completed : Outcome::Cancelled);
        EXPECT_PRED2(Like, bob.questions.back(),
                     "Trust the certificate of Ada Lovelace as a root*SHA-256 fingerprint:\r\n" +
                         fingerprint.substr(0, fingerprint.size() - 1) + "\r\n*");
        EXPECT_EQ(fs::exists(bobs.root() / "Ada-Lovelace.pem"), yes);
    }
    bob.picks = {0};
    EXPECT_EQ(CoSignContent(bob, input + ".sig", input + ".sig"), Outcome::Completed);

    // A person's certificate issued by a CA is no root.
    bob.messages.clear();
    EXPECT_EQ(TrustCertificate(bob, pki.alice.cert.string()), Outcome::Failed);
    EXPECT_PRED2(Like, bob.messages.at(0).text,
                 "*is neither a certificate authority nor self-signed*");
}

TEST_F(CertificatesTest, ASelfSignedSignerIsTrustedFromItsSignedFileAndAnAuthorityAsNoRoot) {
    const Identity self = NamedIdentity(dir.path(), "self", "Selma Self");
    const std::string sig = opensslSigned("note.txt", "note", {self});
    const auto verdict = [&] {
        ScriptedUserInterface verifier;
        verifier.answers = {false};
        EXPECT_EQ(VerifySig(verifier, sig), Outcome::Completed);
        return verifier.messages.at(0).notes.informative;
    };
    const std::string fingerprint =
        Openssl("x509 -noout -fingerprint -sha256 -in", self.cert).substr(19, 95);
    EXPECT_PRED2(Like, verdict(),
                 "Certificate of Selma Self: not trusted (self-signed) \u2014 issued by Selma "
                 "Self, valid until 20*, SHA-256 " +
                     fingerprint +
                     "\r\nTo trust it, compare the fingerprint with the signer by another "
                     "channel, then run: quilvane --trust " +
                     sig);

    // Each self-signed certificate the file carries is offered on its own.
    for (bool yes : {false, true}) {
        ui.answers = {yes};
        EXPECT_EQ(TrustCertificate(ui, sig), yes ? Outcome::Completed : Outcome::Cancelled);
        EXPECT_EQ(ui.questions.back(),
                  "Trust the certificate of Selma Self as a root for checking signatures?\r\n"
                  "SHA-256 fingerprint:\r\n" +
                      fingerprint +
                      "\r\nTrust it only if this is the fingerprint its owner gave you.");
    }
    EXPECT_PRED2(StartsWith, verdict(), "Certificate of Selma Self: trusted \u2014 issued by ");
    // A file signed under a root it does not carry has none to offer.
    ui.messages.clear();
    EXPECT_EQ(TrustCertificate(ui, opensslSigned("a.txt", "a", {pki.alice})), Outcome::Failed);
    EXPECT_PRED2(Like, ui.messages.at(0).text, "*carries no root or self-signed certificate*");

    // An authority under a root is trusted as what it is.
    ui.answers = {true};
    EXPECT_EQ(TrustCertificate(ui, pki.pki.intermediate().cert.string()), Outcome::Completed);
    EXPECT_PRED2(StartsWith, ui.questions.back(),
                 "Trust the certificate of Quilvane Test Issuing CA as an issuing authority");
    EXPECT_PRED2(StartsWith, ui.messages.back().text,
                 "The certificate of Quilvane Test Issuing CA is now a trusted issuing authority:");
}

TEST_F(CertificatesTest, NamesMadeFromAPersonsNameKeepOnlyLettersDigitsAndPlainMarks) {
    // Only the characters that cannot mislead: no controls, no change of direction.
    for (const auto& [name, stem] : std::vector<std::pair<std::string, std::string>>{
             {"Zoë O'Brien_2.x", "Zoë-O-Brien_2.x"},
             {"Eve \u202Efdp.exe", "Eve--fdp.exe"},
             {".hidden\tname", "certificate.hidden-name"}}) {
        ScriptedUserInterface person;
        person.emptyStoreChoices.push_back(
            {EmptyStoreChoice::Kind::Create,
             {},
             CertificateRequest{{name, "", NewKeyType::P256}, Secret("pw")}});
        EXPECT_TRUE(StartFromEmptyStore(person, {}));
        EXPECT_TRUE(fs::exists(home.my() / (stem + ".pem")) &&
                    fs::exists(home.my() / (stem + ".crt")))
            << stem;
    }
}

TEST_F(CertificatesTest, ExportWritesTheChosenCertificateAloneAsANewFileOnly) {
    install(pki.alice);
    const fs::path out = dir / "alice.crt", link = dir / "link.crt";
    fs::create_symlink(dir / "elsewhere.crt", link);
    using Case = std::tuple<fs::path, Outcome, std::string>;
    for (const auto& [path, outcome, message] : {
             Case{out, Outcome::Completed,
                  "Wrote the certificate of Alice Example, without its private key, to:\r\n" +
                      out.string()},
             Case{out, Outcome::Failed, "VB Error found:Cannot write*"},   // never over a file
             Case{link, Outcome::Failed, "VB Error found:Cannot write*"},  // nor through a link
         }) {
        ScriptedUserInterface person;
        person.picks = {0};
        EXPECT_EQ(ExportCertificate(person, path.string()), outcome);
        EXPECT_PRED2(Like, person.messages.at(0).text, message);
    }
    EXPECT_EQ(Openssl("x509 -in", out), ReadFile(pki.alice.cert));
    EXPECT_EQ(ReadFile(out).find("PRIVATE KEY"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "elsewhere.crt"));
}

}  // namespace quilvane::test
