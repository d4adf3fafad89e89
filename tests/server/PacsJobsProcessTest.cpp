// The send, burn and download jobs through the PACS pages of the real
// server: objects stored with storescu, users signed in with curl cookie
// jars, DCMTK storescp receivers, the archive fetched with curl and read
// with unzip.
#include "PacsJobsProcess.h"

namespace {

using namespace pacsjobs;

// The blocks run in order on one server, and later ones need what earlier ones leave: the send job
// collected in the second block survives the refused starts of the third and is the one sent in
// the fourth.
TEST_F(PacsJobsProcess, SendBurnAndDownloadThroughThePages) {
  const std::string received = dir_.Path() + "recv-STORE_A/";
  // Fetched once and used for all of this user's requests below. The same requests without it are
  // expected to answer 403.
  const std::string token = Token("sender");
  {
    SCOPED_TRACE("a link from elsewhere, without the token, changes nothing");
    EXPECT_EQ(Get("sender", "/pacs/addtosendjob?sendstuduid=1.6.1").code, 403);
    // With no job to show, the page redirects with this message, which proves that the refused
    // link did not create a job on the way.
    EXPECT_EQ(MessageOf(Get("sender", "/pacs/showsendjob").redirect),
              "Unable to find send job. Maybe expired.");
  }
  {
    SCOPED_TRACE("collecting a send job");
    // The server decodes %3D to "=", so the backurl value queryshortcut%3D1 returns as the query
    // queryshortcut=1 in the redirect.
    TWebAnswer add =
        Get("sender", "/pacs/addtosendjob?sendstuduid=1.6.1&backurl=queryshortcut%3D1&token=" + token);
    EXPECT_EQ(add.code, 303);
    // rfind with position 0 matches only at the start, so this is a prefix test. The message that
    // follows is compared in decoded form on the next line.
    EXPECT_EQ(add.redirect.rfind(base_ + "/pacs?queryshortcut=1&message=", 0), 0u) << add.redirect;
    EXPECT_EQ(MessageOf(add.redirect), "Added data to send job.");
    TWebAnswer show = Get("sender", "/pacs/showsendjob");
    ASSERT_EQ(show.code, 200);
    EXPECT_NE(show.body.find("<option value=\"" + store_ + "\""), std::string::npos) << show.body;
    EXPECT_NE(show.body.find("<option value=\"" + burner_ + "\""), std::string::npos);
    // The disabled receiver is missing from the list, yet the next block posts its id by hand: the
    // start has to check the receiver itself and cannot rely on what the form offered.
    EXPECT_EQ(show.body.find("<option value=\"" + off_ + "\""), std::string::npos);
    EXPECT_NE(show.body.find("DOE"), std::string::npos);
    EXPECT_EQ(show.body.find("addtosendjob"), std::string::npos);
    // The job menu shows the job with its one item.
    EXPECT_NE(show.body.find("Send Job (1)"), std::string::npos);
  }
  {
    SCOPED_TRACE("a disabled or unlisted receiver starts nothing");
    // One id belongs to a disabled receiver, the other is not in the list at all. Both must end in
    // the same redirect.
    for (const std::string& id : {off_, std::string("424242")}) {
      TWebAnswer start = Post("sender", "/pacs/startsendjob", "sendreceiverid=" + id + "&token=" + token);
      EXPECT_EQ(start.code, 303);
      EXPECT_EQ(start.redirect, base_ + "/pacs/showsendjob?refused=receiver");
      const std::string shown = Get("sender", "/pacs/showsendjob?refused=receiver").body;
      // The form is still there, so the refusal has left the job open for another start with a
      // different receiver.
      EXPECT_NE(shown.find("action=\"startsendjob\""), std::string::npos);
      EXPECT_NE(shown.find("The send job has not started: it needs a receiver."), std::string::npos) << shown;
    }
    // Looked at after both attempts. fs::is_empty throws when the folder does not exist, so the
    // receiver's folder has to be there before anything is sent.
    EXPECT_TRUE(fs::is_empty(received));
  }
  {
    SCOPED_TRACE("sending to the storescp node");
    EXPECT_EQ(Post("sender", "/pacs/startsendjob", "sendreceiverid=" + store_).code, 403);
    TWebAnswer start = Post("sender", "/pacs/startsendjob", "sendreceiverid=" + store_ + "&token=" + token);
    // An accepted start redirects to the same page as a refused one. Only the missing
    // refused=receiver tells them apart.
    EXPECT_EQ(start.redirect, base_ + "/pacs/showsendjob");
    TWebAnswer progress = Get("sender", "/pacs/showsendjob");
    // A job at work refreshes its page; one that ended already says so.
    if (progress.body.find("Send job has finished") == std::string::npos) {
      // These two checks are conditional because five small objects may be sent before the page is
      // first fetched.
      EXPECT_NE(progress.body.find("<META HTTP-EQUIV=\"refresh\" CONTENT=\"5\" />"), std::string::npos);
      EXPECT_NE(progress.body.find("Send job has started"), std::string::npos);
    }
    // The lambda overwrites progress on each poll, so the checks below read the page that first
    // reported the end. The assertion stops the test on a timeout, as counting received files
    // would then mean nothing.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          progress = Get("sender", "/pacs/showsendjob");
          return progress.body.find("Send job has finished") != std::string::npos;
        },
        std::chrono::seconds(30), testsupport::kProgramPoll))
        << progress.body;
    EXPECT_NE(progress.body.find("Success: All instances sent."), std::string::npos) << progress.body;
    // The finished job says so: no refresh, no Cancel.
    EXPECT_NE(progress.body.find("<b>Progress:</b> 100% <br />"), std::string::npos) << progress.body;
    EXPECT_EQ(progress.body.find("Send job has started"), std::string::npos);
    EXPECT_EQ(progress.body.find("HTTP-EQUIV=\"refresh\""), std::string::npos);
    EXPECT_EQ(progress.body.find("cancelsendjob"), std::string::npos);
    const auto stored = StoredBySop();
    const auto got = FilesBySop(received);
    // The whole study was added, and it has five objects.
    ASSERT_EQ(got.size(), 5u);
    for (const auto& [sop, path] : got) {
      SCOPED_TRACE(sop);
      // The dot at the end matters: without it, the prefix would also accept objects of a study
      // such as 1.6.10.
      EXPECT_EQ(sop.rfind("1.6.1.", 0), 0u);
      // Must be fatal, because stored.at() on the next line throws for a missing key.
      ASSERT_TRUE(stored.count(sop));
      EXPECT_EQ(Dump(path), Dump(stored.at(sop)));
    }
  }
  {
    SCOPED_TRACE("burn: only the burner is offered, Burn Now with the default burner");
    // This job takes a single series by burnseruid, where the send job took a whole study by
    // sendstuduid.
    TWebAnswer add = Get("sender", "/pacs/addtoburnjob?burnseruid=1.6.2.1&token=" + token);
    EXPECT_EQ(MessageOf(add.redirect), "Added data to burn job.");
    TWebAnswer show = Get("sender", "/pacs/showburnjob");
    EXPECT_NE(show.body.find("<option value=\"" + burner_ + "\" selected=\"selected\">BURNER</option>"),
              std::string::npos)
        << show.body;
    EXPECT_EQ(show.body.find("<option value=\"" + store_ + "\""), std::string::npos);
    EXPECT_NE(show.body.find("Burn Job (1)"), std::string::npos);
    EXPECT_NE(show.body.find("Burn Now"), std::string::npos);
    // The link is searched for in HTML source, so its "&" has to be written as &amp; here.
    EXPECT_NE(show.body.find("pacs/startburnjob?burnreceiverid=" + burner_ + "&amp;token=" + token),
              std::string::npos);
  }
  {
    SCOPED_TRACE("cancelling the collecting burn job");
    // This request and the GET after it must both leave the job alone, so that the third request
    // still has one to cancel.
    EXPECT_EQ(Post("sender", "/pacs/cancelburnjob", "backurl=x%3D1").code, 403);
    // The cancel form posts: a link with the token does not cancel.
    EXPECT_EQ(Get("sender", "/pacs/cancelburnjob?backurl=x%3D1&token=" + token).code, 405);
    TWebAnswer cancel = Post("sender", "/pacs/cancelburnjob", "backurl=x%3D1&token=" + token);
    EXPECT_EQ(MessageOf(cancel.redirect), "Burn job has been canceled.");
    EXPECT_EQ(MessageOf(Get("sender", "/pacs/showburnjob").redirect),
              "Unable to find burn job. Maybe expired.");
    // The job was cancelled while it was still collecting, so nothing may have reached the
    // burner's folder.
    EXPECT_TRUE(fs::is_empty(dir_.Path() + "recv-BURNER/"));
  }
  {
    SCOPED_TRACE("download by a user without web_forward");
    // The same link without a token gave the sender 403. A user who lacks the right gets 404
    // instead.
    EXPECT_EQ(Get("reader", "/pacs/addtosendjob?sendstuduid=1.6.1").code, 404);
    PrepareDownload("reader", "1.6.1");
    const testsupport::TTempDir out;
    // The headers go to a file of their own, so a.zip holds just the body. Without -f, curl exits
    // with 0 even on an HTTP error, so only the header checks and unzip below show that an archive
    // came.
    const TRun fetch =
        Shell("curl -s -g -b " + Jar("reader") + " -D " + out.Path() + "headers -o " + out.Path() +
              "a.zip '" + base_ + "/pacs/downloadfiledownloadjob?token=" + Token("reader") + "'");
    ASSERT_EQ(fetch.status, 0) << fetch.output;
    const std::string headers = testsupport::ReadFile(out.Path() + "headers");
    // The line end in the pattern makes sure that nothing follows the type. Header names are
    // matched in any case, since HTTP does not distinguish it.
    EXPECT_TRUE(
        std::regex_search(headers, std::regex("Content-Type: ?application/zip\r\n", std::regex::icase)))
        << headers;
    EXPECT_TRUE(std::regex_search(
        headers, std::regex("Content-Disposition: ?inline; ?filename=\"PACS_Download_\\(.+\\)\\.zip\"",
                            std::regex::icase)))
        << headers;
    EXPECT_FALSE(std::regex_search(headers, std::regex("Content-Encoding: ?gzip", std::regex::icase)));
    const TRun list = Shell("unzip -l " + out.Path() + "a.zip");
    EXPECT_EQ(list.status, 0) << list.output;
    const TRun unzip = Shell("unzip -q " + out.Path() + "a.zip -d " + out.Path() + "x");
    ASSERT_EQ(unzip.status, 0) << unzip.output;
    const auto stored = StoredBySop();
    const auto entries = FilesBySop(out.Path() + "x");
    ASSERT_EQ(entries.size(), 5u) << list.output;
    for (const auto& [sop, path] : entries) {
      SCOPED_TRACE(sop);
      EXPECT_NE(list.output.find(sop), std::string::npos);
      ASSERT_TRUE(stored.count(sop));
      // Compares byte by byte, which is stricter than the comparison of dumps used for the sent
      // files above.
      EXPECT_EQ(Shell("cmp '" + path + "' '" + stored.at(sop) + "'").status, 0);
    }
    // Checked at once after the fetch, whereas the job itself is given up to 30 seconds to go.
    EXPECT_TRUE(Archives().empty());
    // The job leaves once its archive was taken.
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          return MessageOf(Get("reader", "/pacs/showdownloadjob").redirect) ==
                 "Unable to find download job. Maybe expired.";
        },
        std::chrono::seconds(30), testsupport::kProgramPoll));
  }
  {
    SCOPED_TRACE("no download without PACS access");
    for (const char* command : {"addtodownloadjob?downloadstuduid=1.6.1", "showdownloadjob",
                                "canceldownloadjob", "downloadfiledownloadjob"})
      EXPECT_EQ(Get("nobody", std::string("/pacs/") + command).code, 404) << command;
    // The start is a form's post.
    EXPECT_EQ(Post("nobody", "/pacs/startdownloadjob", "backurl=").code, 404);
  }
}

// An archive of 512 MiB, more than the server's resident bound, streams from
// the disk (the bench program bench_pacs_jobs_large downloads one of 2.5
// GiB, whose length needs 64 bits).
TEST_F(PacsJobsProcess, AnArchiveAboveTheMemoryBoundStreamsFromDisk) {
  // The product is 536870912 bytes. The LL suffix makes the multiplication 64 bits wide, which
  // larger sizes would need.
  ExpectArchiveStreamsFromDisk(512LL * 1024 * 1024);
}

}  // namespace
