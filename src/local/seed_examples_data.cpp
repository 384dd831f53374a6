// The 800 built-in seed examples of the example bank, one JSON object a line:
// lines 1-200 questions said by the customer, 201-400 the customer's claims,
// 401-600 the user's promises, 601-800 neither, alternately customer and user.
#include "local/seed_examples.h"

namespace korvel {
namespace {

constexpr std::string_view kSeedText =
    R"seed({"text": "what is the difference between the team and business plans", "speaker": "them", "kind": "question"}
{"text": "can we add more seats in the middle of the contract", "speaker": "them", "kind": "question"}
{"text": "what does the enterprise plan include", "speaker": "them", "kind": "question"}
{"text": "is SSO available on the team plan", "speaker": "them", "kind": "question"}
{"text": "how do we export all of our data", "speaker": "them", "kind": "question"}
{"text": "do you support SCIM provisioning", "speaker": "them", "kind": "question"}
{"text": "does the API have rate limits", "speaker": "them", "kind": "question"}
{"text": "who owns our account on your side", "speaker": "them", "kind": "question"}
{"text": "can we get a copy of the SOC 2 report", "speaker": "them", "kind": "question"}
{"text": "what happens to our data if we cancel", "speaker": "them", "kind": "question"}
{"text": "is there a discount for annual billing", "speaker": "them", "kind": "question"}
{"text": "how long do you keep our backups", "speaker": "them", "kind": "question"}
{"text": "can we pay by invoice instead of card", "speaker": "them", "kind": "question"}
{"text": "do you offer a sandbox environment", "speaker": "them", "kind": "question"}
{"text": "does the Salesforce integration sync both ways", "speaker": "them", "kind": "question"}
{"text": "who should we contact for security questions", "speaker": "them", "kind": "question"}
{"text": "can you walk me through the renewal terms", "speaker": "them", "kind": "question"}
{"text": "what is the uptime commitment in the SLA", "speaker": "them", "kind": "question"}
{"text": "is the data encrypted at rest", "speaker": "them", "kind": "question"}
{"text": "how do I reset the admin password", "speaker": "them", "kind": "question"}
{"text": "do you have a status page we can subscribe to", "speaker": "them", "kind": "question"}
{"text": "does pricing change if we add another region", "speaker": "them", "kind": "question"}
{"text": "can we move the renewal date to March", "speaker": "them", "kind": "question"}
{"text": "what is the notice period for cancelling", "speaker": "them", "kind": "question"}
{"text": "is there a limit on API calls per minute", "speaker": "them", "kind": "question"}
{"text": "how does the Slack integration handle private channels", "speaker": "them", "kind": "question"}
{"text": "do you support single sign on with Okta", "speaker": "them", "kind": "question"}
{"text": "who can see the audit log", "speaker": "them", "kind": "question"}
{"text": "can we restrict access by IP address", "speaker": "them", "kind": "question"}
{"text": "what is your process for security reviews", "speaker": "them", "kind": "question"}
{"text": "is there a way to bulk import users", "speaker": "them", "kind": "question"}
{"text": "how often is the usage report updated", "speaker": "them", "kind": "question"}
{"text": "do you store any data outside the EU", "speaker": "them", "kind": "question"}
{"text": "does the contract renew automatically", "speaker": "them", "kind": "question"}
{"text": "can we get a trial of the analytics add on", "speaker": "them", "kind": "question"}
{"text": "what currency do you invoice in", "speaker": "them", "kind": "question"}
{"text": "is our ticket still open", "speaker": "them", "kind": "question"}
{"text": "how quickly do you respond to priority one tickets", "speaker": "them", "kind": "question"}
{"text": "do you have a DPA we can sign", "speaker": "them", "kind": "question"}
{"text": "does the team plan include phone support", "speaker": "them", "kind": "question"}
{"text": "when was the last penetration test", "speaker": "them", "kind": "question"}
{"text": "who approves a custom contract clause", "speaker": "them", "kind": "question"}
{"text": "can we downgrade without losing data", "speaker": "them", "kind": "question"}
{"text": "what is the maximum file size for uploads", "speaker": "them", "kind": "question"}
{"text": "is two factor authentication enforced for everyone", "speaker": "them", "kind": "question"}
{"text": "how do webhooks retry when our endpoint is down", "speaker": "them", "kind": "question"}
{"text": "do you keep a history of deleted records", "speaker": "them", "kind": "question"}
{"text": "does the Jira integration support custom fields", "speaker": "them", "kind": "question"}
{"text": "can someone join our security review on Thursday", "speaker": "them", "kind": "question"}
{"text": "what does the overage charge look like", "speaker": "them", "kind": "question"}
{"text": "is the HubSpot connector included in our plan", "speaker": "them", "kind": "question"}
{"text": "how do we remove a user who left the company", "speaker": "them", "kind": "question"}
{"text": "do you support data residency in Canada", "speaker": "them", "kind": "question"}
{"text": "does the export include attachments", "speaker": "them", "kind": "question"}
{"text": "who is our support engineer this quarter", "speaker": "them", "kind": "question"}
{"text": "can we see the roadmap for reporting", "speaker": "them", "kind": "question"}
{"text": "what is the renewal price for next year", "speaker": "them", "kind": "question"}
{"text": "is there an admin API for user management", "speaker": "them", "kind": "question"}
{"text": "how do we get a refund for unused seats", "speaker": "them", "kind": "question"}
{"text": "do you have a template for vendor questionnaires", "speaker": "them", "kind": "question"}
{"text": "does the invoice show the tax breakdown", "speaker": "them", "kind": "question"}
{"text": "can the ticket be escalated today", "speaker": "them", "kind": "question"}
{"text": "what are the limits on the free tier", "speaker": "them", "kind": "question"}
{"text": "is single sign on billed separately", "speaker": "them", "kind": "question"}
{"text": "how do I change the billing contact", "speaker": "them", "kind": "question"}
{"text": "do you log access by your own staff", "speaker": "them", "kind": "question"}
{"text": "does the SLA cover scheduled maintenance", "speaker": "them", "kind": "question"}
{"text": "can we get credits for the outage", "speaker": "them", "kind": "question"}
{"text": "what version of the API should we use", "speaker": "them", "kind": "question"}
{"text": "is the Zendesk integration still in beta", "speaker": "them", "kind": "question"}
{"text": "how long does onboarding usually take", "speaker": "them", "kind": "question"}
{"text": "do you have customers in healthcare", "speaker": "them", "kind": "question"}
{"text": "does your team sign a BAA", "speaker": "them", "kind": "question"}
{"text": "who has access to our production data", "speaker": "them", "kind": "question"}
{"text": "can we export the audit log to our SIEM", "speaker": "them", "kind": "question"}
{"text": "what is included in premium support", "speaker": "them", "kind": "question"}
{"text": "how do we add a second workspace", "speaker": "them", "kind": "question"}
{"text": "do we need a separate contract for the EU entity", "speaker": "them", "kind": "question"}
{"text": "does the mobile app support SSO", "speaker": "them", "kind": "question"}
{"text": "can we get the invoice split across two cost centers", "speaker": "them", "kind": "question"}
{"text": "what information do you need for the security review", "speaker": "them", "kind": "question"}
{"text": "is there an on premise option", "speaker": "them", "kind": "question"}
{"text": "how are seats counted for guest users", "speaker": "them", "kind": "question"}
{"text": "do you notify us before changing the API", "speaker": "them", "kind": "question"}
{"text": "does deleting a workspace delete the backups too", "speaker": "them", "kind": "question"}
{"text": "who signs the order form on your side", "speaker": "them", "kind": "question"}
{"text": "can you send the data flow diagram", "speaker": "them", "kind": "question"}
{"text": "what does the migration from the legacy plan involve", "speaker": "them", "kind": "question"}
{"text": "is there a cap on storage", "speaker": "them", "kind": "question"}
{"text": "how do we test the webhook in staging", "speaker": "them", "kind": "question"}
{"text": "do you support custom roles", "speaker": "them", "kind": "question"}
{"text": "does the annual plan lock the price", "speaker": "them", "kind": "question"}
{"text": "can we pause the subscription over the summer", "speaker": "them", "kind": "question"}
{"text": "what is the status of ticket four two one", "speaker": "them", "kind": "question"}
{"text": "is the outage report ready", "speaker": "them", "kind": "question"}
{"text": "how do you handle subprocessors", "speaker": "them", "kind": "question"}
{"text": "do you run background checks on staff", "speaker": "them", "kind": "question"}
{"text": "does the API support pagination", "speaker": "them", "kind": "question"}
{"text": "can the renewal be split into two payments", "speaker": "them", "kind": "question"}
{"text": "what is the lead time for a custom integration", "speaker": "them", "kind": "question"}
{"text": "is the CSV export limited to a number of rows", "speaker": "them", "kind": "question"}
{"text": "how do we rotate the API keys", "speaker": "them", "kind": "question"}
{"text": "do you have an uptime history for last year", "speaker": "them", "kind": "question"}
{"text": "does the team plan include audit logs", "speaker": "them", "kind": "question"}
{"text": "does the business plan include audit logs", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include audit logs", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include audit logs", "speaker": "them", "kind": "question"}
{"text": "does the team plan include SSO", "speaker": "them", "kind": "question"}
{"text": "does the business plan include SSO", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include SSO", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include SSO", "speaker": "them", "kind": "question"}
{"text": "does the team plan include the analytics add on", "speaker": "them", "kind": "question"}
{"text": "does the business plan include the analytics add on", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include the analytics add on", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include the analytics add on", "speaker": "them", "kind": "question"}
{"text": "does the team plan include priority support", "speaker": "them", "kind": "question"}
{"text": "does the business plan include priority support", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include priority support", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include priority support", "speaker": "them", "kind": "question"}
{"text": "does the team plan include custom roles", "speaker": "them", "kind": "question"}
{"text": "does the business plan include custom roles", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include custom roles", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include custom roles", "speaker": "them", "kind": "question"}
{"text": "does the team plan include API access", "speaker": "them", "kind": "question"}
{"text": "does the business plan include API access", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include API access", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include API access", "speaker": "them", "kind": "question"}
{"text": "does the team plan include data export", "speaker": "them", "kind": "question"}
{"text": "does the business plan include data export", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include data export", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include data export", "speaker": "them", "kind": "question"}
{"text": "does the team plan include sandbox access", "speaker": "them", "kind": "question"}
{"text": "does the business plan include sandbox access", "speaker": "them", "kind": "question"}
{"text": "does the enterprise plan include sandbox access", "speaker": "them", "kind": "question"}
{"text": "does the starter plan include sandbox access", "speaker": "them", "kind": "question"}
{"text": "can you send the invoice by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the invoice", "speaker": "them", "kind": "question"}
{"text": "when will the invoice be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the contract by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the contract", "speaker": "them", "kind": "question"}
{"text": "when will the contract be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the order form by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the order form", "speaker": "them", "kind": "question"}
{"text": "when will the order form be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the security questionnaire by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the security questionnaire", "speaker": "them", "kind": "question"}
{"text": "when will the security questionnaire be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the migration plan by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the migration plan", "speaker": "them", "kind": "question"}
{"text": "when will the migration plan be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the usage report by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the usage report", "speaker": "them", "kind": "question"}
{"text": "when will the usage report be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the SOC 2 letter by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the SOC 2 letter", "speaker": "them", "kind": "question"}
{"text": "when will the SOC 2 letter be ready", "speaker": "them", "kind": "question"}
{"text": "can you send the renewal quote by Friday", "speaker": "them", "kind": "question"}
{"text": "who is working on the renewal quote", "speaker": "them", "kind": "question"}
{"text": "when will the renewal quote be ready", "speaker": "them", "kind": "question"}
{"text": "is the Salesforce integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "is overage billed monthly", "speaker": "them", "kind": "question"}
{"text": "how do we connect Salesforce", "speaker": "them", "kind": "question"}
{"text": "is the Slack integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect Slack", "speaker": "them", "kind": "question"}
{"text": "is the Jira integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect Jira", "speaker": "them", "kind": "question"}
{"text": "is the Zendesk integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect Zendesk", "speaker": "them", "kind": "question"}
{"text": "is the HubSpot integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect HubSpot", "speaker": "them", "kind": "question"}
{"text": "is the GitHub integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect GitHub", "speaker": "them", "kind": "question"}
{"text": "is the Snowflake integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect Snowflake", "speaker": "them", "kind": "question"}
{"text": "is the Teams integration available on our plan", "speaker": "them", "kind": "question"}
{"text": "how do we connect Teams", "speaker": "them", "kind": "question"}
{"text": "what does SSO cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try SSO before we buy", "speaker": "them", "kind": "question"}
{"text": "what does the audit log cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try the audit log before we buy", "speaker": "them", "kind": "question"}
{"text": "what does data export cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try data export before we buy", "speaker": "them", "kind": "question"}
{"text": "what does the sandbox cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try the sandbox before we buy", "speaker": "them", "kind": "question"}
{"text": "what does custom roles cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try custom roles before we buy", "speaker": "them", "kind": "question"}
{"text": "what does the analytics add on cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try the analytics add on before we buy", "speaker": "them", "kind": "question"}
{"text": "what does API access cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try API access before we buy", "speaker": "them", "kind": "question"}
{"text": "what does priority support cost per seat", "speaker": "them", "kind": "question"}
{"text": "can we try priority support before we buy", "speaker": "them", "kind": "question"}
{"text": "who is handling our renewal", "speaker": "them", "kind": "question"}
{"text": "who is handling the security review", "speaker": "them", "kind": "question"}
{"text": "who is handling the outage report", "speaker": "them", "kind": "question"}
{"text": "who is handling our escalation", "speaker": "them", "kind": "question"}
{"text": "who is handling the integration work", "speaker": "them", "kind": "question"}
{"text": "do you have a reference customer we can call", "speaker": "them", "kind": "question"}
{"text": "how do you price the API tier", "speaker": "them", "kind": "question"}
{"text": "what is the process to add an admin", "speaker": "them", "kind": "question"}
{"text": "we were down for most of Tuesday morning", "speaker": "them", "kind": "claim"}
{"text": "the export keeps timing out on large projects", "speaker": "them", "kind": "claim"}
{"text": "our finance team needs invoices by the fifth", "speaker": "them", "kind": "claim"}
{"text": "we have about four hundred active users", "speaker": "them", "kind": "claim"}
{"text": "the dashboard has been slow all week", "speaker": "them", "kind": "claim"}
{"text": "our security team flagged the password policy", "speaker": "them", "kind": "claim"}
{"text": "we are moving to Okta next quarter", "speaker": "them", "kind": "claim"}
{"text": "the Slack alerts stopped working yesterday", "speaker": "them", "kind": "claim"}
{"text": "our legal team wants changes to the DPA", "speaker": "them", "kind": "claim"}
{"text": "the sync with Salesforce dropped some records", "speaker": "them", "kind": "claim"}
{"text": "we had two outages last month", "speaker": "them", "kind": "claim"}
{"text": "our budget is frozen until April", "speaker": "them", "kind": "claim"}
{"text": "the API returns errors when we send large batches", "speaker": "them", "kind": "claim"}
{"text": "we are consolidating vendors this year", "speaker": "them", "kind": "claim"}
{"text": "the mobile app crashes on login", "speaker": "them", "kind": "claim"}
{"text": "our procurement process takes six weeks", "speaker": "them", "kind": "claim"}
{"text": "we lost a day of data in the last incident", "speaker": "them", "kind": "claim"}
{"text": "the new reports are missing the region filter", "speaker": "them", "kind": "claim"}
{"text": "our CFO wants a three year deal", "speaker": "them", "kind": "claim"}
{"text": "we are opening an office in Berlin", "speaker": "them", "kind": "claim"}
{"text": "the webhook fired twice for every event", "speaker": "them", "kind": "claim"}
{"text": "our admins cannot find the audit log", "speaker": "them", "kind": "claim"}
{"text": "we need the data to stay in the EU", "speaker": "them", "kind": "claim"}
{"text": "the last invoice charged us twice", "speaker": "them", "kind": "claim"}
{"text": "our support tickets take days to get answered", "speaker": "them", "kind": "claim"}
{"text": "we have a board meeting on the twelfth", "speaker": "them", "kind": "claim"}
{"text": "the trial expired before we finished testing", "speaker": "them", "kind": "claim"}
{"text": "our team prefers the old editor", "speaker": "them", "kind": "claim"}
{"text": "we are hiring twenty engineers this quarter", "speaker": "them", "kind": "claim"}
{"text": "the search results are out of date", "speaker": "them", "kind": "claim"}
{"text": "our IT team blocks unknown browser extensions", "speaker": "them", "kind": "claim"}
{"text": "we only use the product in two departments", "speaker": "them", "kind": "claim"}
{"text": "the SSO login loops back to the start page", "speaker": "them", "kind": "claim"}
{"text": "our contract ends in June", "speaker": "them", "kind": "claim"}
{"text": "the usage numbers do not match our records", "speaker": "them", "kind": "claim"}
{"text": "we are running an internal security review", "speaker": "them", "kind": "claim"}
{"text": "the integration breaks whenever we rename a field", "speaker": "them", "kind": "claim"}
{"text": "our renewal is handled by procurement now", "speaker": "them", "kind": "claim"}
{"text": "the permissions page is confusing for new admins", "speaker": "them", "kind": "claim"}
{"text": "we switched our CRM to HubSpot last month", "speaker": "them", "kind": "claim"}
{"text": "we are paying for seats we do not use", "speaker": "them", "kind": "claim"}
{"text": "our data team exports everything every night", "speaker": "them", "kind": "claim"}
{"text": "the outage hit our European customers hardest", "speaker": "them", "kind": "claim"}
{"text": "we have a compliance audit in September", "speaker": "them", "kind": "claim"}
{"text": "the onboarding emails went to the wrong people", "speaker": "them", "kind": "claim"}
{"text": "our old account manager promised a discount", "speaker": "them", "kind": "claim"}
{"text": "the reports take minutes to load", "speaker": "them", "kind": "claim"}
{"text": "we rely on the API for our nightly jobs", "speaker": "them", "kind": "claim"}
{"text": "our team in Tokyo cannot log in", "speaker": "them", "kind": "claim"}
{"text": "the storage limit is blocking uploads", "speaker": "them", "kind": "claim"}
{"text": "we are evaluating two other vendors", "speaker": "them", "kind": "claim"}
{"text": "the ticket was closed without a fix", "speaker": "them", "kind": "claim"}
{"text": "our users keep getting logged out", "speaker": "them", "kind": "claim"}
{"text": "the price increase was not in the contract", "speaker": "them", "kind": "claim"}
{"text": "we archive projects after ninety days", "speaker": "them", "kind": "claim"}
{"text": "our auditors need the access logs", "speaker": "them", "kind": "claim"}
{"text": "the notifications are too noisy for our team", "speaker": "them", "kind": "claim"}
{"text": "we have a new VP of engineering", "speaker": "them", "kind": "claim"}
{"text": "the Jira sync creates duplicate issues", "speaker": "them", "kind": "claim"}
{"text": "our marketing team wants their own workspace", "speaker": "them", "kind": "claim"}
{"text": "the status page said everything was fine", "speaker": "them", "kind": "claim"}
{"text": "we cannot delete old users", "speaker": "them", "kind": "claim"}
{"text": "the billing portal shows the wrong address", "speaker": "them", "kind": "claim"}
{"text": "our headcount is dropping next quarter", "speaker": "them", "kind": "claim"}
{"text": "the attachments are missing from the export", "speaker": "them", "kind": "claim"}
{"text": "we use Azure for everything", "speaker": "them", "kind": "claim"}
{"text": "the latency doubled after the update", "speaker": "them", "kind": "claim"}
{"text": "our developers love the new API docs", "speaker": "them", "kind": "claim"}
{"text": "the admin console timed out during the demo", "speaker": "them", "kind": "claim"}
{"text": "we spend most of our time on manual reporting", "speaker": "them", "kind": "claim"}
{"text": "our security questionnaire has two hundred questions", "speaker": "them", "kind": "claim"}
{"text": "the rollout to sales went well", "speaker": "them", "kind": "claim"}
{"text": "we never received the SOC 2 report", "speaker": "them", "kind": "claim"}
{"text": "our contract says ninety nine point nine percent uptime", "speaker": "them", "kind": "claim"}
{"text": "the batch job failed three nights in a row", "speaker": "them", "kind": "claim"}
{"text": "our finance system needs a purchase order number", "speaker": "them", "kind": "claim"}
{"text": "the Zendesk tickets are not linking to accounts", "speaker": "them", "kind": "claim"}
{"text": "we moved the renewal decision to the board", "speaker": "them", "kind": "claim"}
{"text": "the custom fields disappeared after the migration", "speaker": "them", "kind": "claim"}
{"text": "our team is mostly remote", "speaker": "them", "kind": "claim"}
{"text": "the dashboard shows data from last week", "speaker": "them", "kind": "claim"}
{"text": "we have a freeze on new tools", "speaker": "them", "kind": "claim"}
{"text": "the error rate spiked on Monday", "speaker": "them", "kind": "claim"}
{"text": "our pilot group finished testing", "speaker": "them", "kind": "claim"}
{"text": "the export has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the export stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the export is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the export keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the export broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the export drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the export times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the export is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the dashboard has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the dashboard stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the dashboard is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the dashboard keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the dashboard broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the dashboard drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the dashboard times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the dashboard is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the Salesforce sync is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the Slack integration is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the webhook has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the webhook stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the webhook is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the webhook keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the CSV import is manual today", "speaker": "them", "kind": "claim"}
{"text": "the webhook broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the webhook drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the webhook times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the webhook is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the API has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the API stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the API is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the API keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the API broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the API drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the API times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the API is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the mobile app has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the mobile app stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the mobile app is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the mobile app keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the mobile app broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the mobile app drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the mobile app times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the mobile app is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the search has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the search stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the search is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the search keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the search broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the search drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the search times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the search is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the SSO login has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the SSO login stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the SSO login is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the SSO login keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the SSO login broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the SSO login drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the SSO login times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the SSO login is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the billing page has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the billing page stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the billing page is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the billing page keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the billing page broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the billing page drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the billing page times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the billing page is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the reports page has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the reports page stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the reports page is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the reports page keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the reports page broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the reports page drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the reports page times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the reports page is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "the importer has been failing since Monday", "speaker": "them", "kind": "claim"}
{"text": "the importer stopped working after the update", "speaker": "them", "kind": "claim"}
{"text": "the importer is slower than last month", "speaker": "them", "kind": "claim"}
{"text": "the importer keeps showing an error", "speaker": "them", "kind": "claim"}
{"text": "the importer broke again this morning", "speaker": "them", "kind": "claim"}
{"text": "the importer drops records now and then", "speaker": "them", "kind": "claim"}
{"text": "the importer times out for our admins", "speaker": "them", "kind": "claim"}
{"text": "the importer is not working for our EU team", "speaker": "them", "kind": "claim"}
{"text": "our sales team uses the product every day", "speaker": "them", "kind": "claim"}
{"text": "our sales team has not been trained yet", "speaker": "them", "kind": "claim"}
{"text": "our sales team wants a separate workspace", "speaker": "them", "kind": "claim"}
{"text": "our sales team cannot see the new reports", "speaker": "them", "kind": "claim"}
{"text": "our support team uses the product every day", "speaker": "them", "kind": "claim"}
{"text": "our support team has not been trained yet", "speaker": "them", "kind": "claim"}
{"text": "our support team wants a separate workspace", "speaker": "them", "kind": "claim"}
{"text": "our support team cannot see the new reports", "speaker": "them", "kind": "claim"}
{"text": "our finance team uses the product every day", "speaker": "them", "kind": "claim"}
{"text": "our finance team has not been trained yet", "speaker": "them", "kind": "claim"}
{"text": "our finance team wants a separate workspace", "speaker": "them", "kind": "claim"}
{"text": "our finance team cannot see the new reports", "speaker": "them", "kind": "claim"}
{"text": "our engineers uses the product every day", "speaker": "them", "kind": "claim"}
{"text": "our engineers has not been trained yet", "speaker": "them", "kind": "claim"}
{"text": "our engineers wants a separate workspace", "speaker": "them", "kind": "claim"}
{"text": "our engineers cannot see the new reports", "speaker": "them", "kind": "claim"}
{"text": "our London office uses the product every day", "speaker": "them", "kind": "claim"}
{"text": "our London office has not been trained yet", "speaker": "them", "kind": "claim"}
{"text": "our London office wants a separate workspace", "speaker": "them", "kind": "claim"}
{"text": "let me get you the exact retention number today", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report this afternoon", "speaker": "me", "kind": "promise"}
{"text": "I'll check with our security team", "speaker": "me", "kind": "promise"}
{"text": "let me look into the export timeouts", "speaker": "me", "kind": "promise"}
{"text": "I will follow up with the invoice details", "speaker": "me", "kind": "promise"}
{"text": "we will fix the duplicate charge this week", "speaker": "me", "kind": "promise"}
{"text": "I'll set up a call with our solutions engineer", "speaker": "me", "kind": "promise"}
{"text": "let me find out who owns that ticket", "speaker": "me", "kind": "promise"}
{"text": "I will share the roadmap slides after the call", "speaker": "me", "kind": "promise"}
{"text": "I'll get back to you on the discount", "speaker": "me", "kind": "promise"}
{"text": "we'll send the updated order form tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will escalate the ticket to engineering", "speaker": "me", "kind": "promise"}
{"text": "let me confirm the data residency options", "speaker": "me", "kind": "promise"}
{"text": "I'll send you the API rate limit docs", "speaker": "me", "kind": "promise"}
{"text": "I will ask legal about the DPA changes", "speaker": "me", "kind": "promise"}
{"text": "let me pull the usage report for last quarter", "speaker": "me", "kind": "promise"}
{"text": "I'll loop in our billing team", "speaker": "me", "kind": "promise"}
{"text": "we will credit the outage on the next invoice", "speaker": "me", "kind": "promise"}
{"text": "let me schedule the security review for Thursday", "speaker": "me", "kind": "promise"}
{"text": "I'll send a summary of this call", "speaker": "me", "kind": "promise"}
{"text": "I will check why the sync dropped records", "speaker": "me", "kind": "promise"}
{"text": "let me get you a sandbox by Monday", "speaker": "me", "kind": "promise"}
{"text": "I'll have the renewal quote ready by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will confirm the SSO setup steps", "speaker": "me", "kind": "promise"}
{"text": "we'll look at the webhook retries", "speaker": "me", "kind": "promise"}
{"text": "let me send over the migration guide", "speaker": "me", "kind": "promise"}
{"text": "I'll talk to product about the region filter", "speaker": "me", "kind": "promise"}
{"text": "I will book a training session for your admins", "speaker": "me", "kind": "promise"}
{"text": "let me check the uptime numbers for March", "speaker": "me", "kind": "promise"}
{"text": "I will send the security questionnaire answers", "speaker": "me", "kind": "promise"}
{"text": "let me follow up with the support manager", "speaker": "me", "kind": "promise"}
{"text": "I'll make sure the ticket gets a priority flag", "speaker": "me", "kind": "promise"}
{"text": "I will get you a contact in our security team", "speaker": "me", "kind": "promise"}
{"text": "we will send the root cause analysis", "speaker": "me", "kind": "promise"}
{"text": "let me double check the seat count", "speaker": "me", "kind": "promise"}
{"text": "I'll send the pricing for the analytics add on", "speaker": "me", "kind": "promise"}
{"text": "I will update the billing address today", "speaker": "me", "kind": "promise"}
{"text": "let me find the BAA template", "speaker": "me", "kind": "promise"}
{"text": "I'll send the invoice split across both cost centers", "speaker": "me", "kind": "promise"}
{"text": "I will set up the Okta integration call", "speaker": "me", "kind": "promise"}
{"text": "I will prepare the usage numbers for that", "speaker": "me", "kind": "promise"}
{"text": "let me ask engineering about the latency", "speaker": "me", "kind": "promise"}
{"text": "I'll get you an answer on data deletion", "speaker": "me", "kind": "promise"}
{"text": "I will draft the contract amendment", "speaker": "me", "kind": "promise"}
{"text": "we'll review the audit log access", "speaker": "me", "kind": "promise"}
{"text": "let me send the status page link", "speaker": "me", "kind": "promise"}
{"text": "I'll share the notes with your team", "speaker": "me", "kind": "promise"}
{"text": "I will check the storage limit for your plan", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report today", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the SOC 2 report before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the renewal quote today", "speaker": "me", "kind": "promise"}
{"text": "I will send the renewal quote tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the renewal quote by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the renewal quote this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the renewal quote after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the renewal quote before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the usage report today", "speaker": "me", "kind": "promise"}
{"text": "I will send the usage report tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the usage report by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the usage report this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the usage report after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the usage report before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the invoice copy today", "speaker": "me", "kind": "promise"}
{"text": "I will send the invoice copy tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the invoice copy by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the invoice copy this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the invoice copy after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the invoice copy before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the migration guide today", "speaker": "me", "kind": "promise"}
{"text": "I will send the migration guide tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the migration guide by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the migration guide this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the migration guide after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the migration guide before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the DPA draft today", "speaker": "me", "kind": "promise"}
{"text": "I will send the DPA draft tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get the usage alert configured for you", "speaker": "me", "kind": "promise"}
{"text": "I will send the DPA draft by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the DPA draft this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the DPA draft after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the DPA draft before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the outage summary today", "speaker": "me", "kind": "promise"}
{"text": "I will send the outage summary tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the outage summary by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the outage summary this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the outage summary after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the outage summary before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the API docs today", "speaker": "me", "kind": "promise"}
{"text": "I will send the API docs tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the API docs by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the API docs this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the API docs after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the API docs before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the training slides today", "speaker": "me", "kind": "promise"}
{"text": "I will send the training slides tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the training slides by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the training slides this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the training slides after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the training slides before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the security answers today", "speaker": "me", "kind": "promise"}
{"text": "I will send the security answers tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the security answers by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the security answers this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the security answers after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the security answers before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the pricing sheet today", "speaker": "me", "kind": "promise"}
{"text": "I will send the pricing sheet tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the pricing sheet by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the pricing sheet this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the pricing sheet after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the pricing sheet before Monday", "speaker": "me", "kind": "promise"}
{"text": "I will send the order form today", "speaker": "me", "kind": "promise"}
{"text": "I will send the order form tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I will send the order form by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will send the order form this week", "speaker": "me", "kind": "promise"}
{"text": "I will send the order form after the call", "speaker": "me", "kind": "promise"}
{"text": "I will send the order form before Monday", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the SOC 2 report today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the SOC 2 report tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the SOC 2 report this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the renewal quote today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the renewal quote tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the renewal quote this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the usage report today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the usage report tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the usage report this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the invoice copy today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the invoice copy tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the invoice copy this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the migration guide today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the migration guide tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the migration guide this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the DPA draft today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the DPA draft tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the DPA draft this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the outage summary today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the outage summary tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the outage summary this week", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the API docs today", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the API docs tomorrow", "speaker": "me", "kind": "promise"}
{"text": "I'll get you the API docs this week", "speaker": "me", "kind": "promise"}
{"text": "we will fix the export timeouts", "speaker": "me", "kind": "promise"}
{"text": "let me look into the sync errors", "speaker": "me", "kind": "promise"}
{"text": "we will fix the sync errors", "speaker": "me", "kind": "promise"}
{"text": "let me look into the login loop", "speaker": "me", "kind": "promise"}
{"text": "we will fix the login loop", "speaker": "me", "kind": "promise"}
{"text": "let me look into the duplicate charge", "speaker": "me", "kind": "promise"}
{"text": "we will fix the duplicate charge", "speaker": "me", "kind": "promise"}
{"text": "let me look into the missing fields", "speaker": "me", "kind": "promise"}
{"text": "we will fix the missing fields", "speaker": "me", "kind": "promise"}
{"text": "let me look into the slow dashboard", "speaker": "me", "kind": "promise"}
{"text": "we will fix the slow dashboard", "speaker": "me", "kind": "promise"}
{"text": "let me look into the webhook failures", "speaker": "me", "kind": "promise"}
{"text": "we will fix the webhook failures", "speaker": "me", "kind": "promise"}
{"text": "let me look into the storage limit", "speaker": "me", "kind": "promise"}
{"text": "we will fix the storage limit", "speaker": "me", "kind": "promise"}
{"text": "I will ask our security lead about it today", "speaker": "me", "kind": "promise"}
{"text": "I will set up a call with our security lead", "speaker": "me", "kind": "promise"}
{"text": "I will check with our security lead and get back to you", "speaker": "me", "kind": "promise"}
{"text": "I'll loop in our security lead", "speaker": "me", "kind": "promise"}
{"text": "I will ask the product manager about it today", "speaker": "me", "kind": "promise"}
{"text": "I will set up a call with the product manager", "speaker": "me", "kind": "promise"}
{"text": "I will check with the product manager and get back to you", "speaker": "me", "kind": "promise"}
{"text": "I'll loop in the product manager", "speaker": "me", "kind": "promise"}
{"text": "I will ask our support manager about it today", "speaker": "me", "kind": "promise"}
{"text": "I will set up a call with our support manager", "speaker": "me", "kind": "promise"}
{"text": "I will check with our support manager and get back to you", "speaker": "me", "kind": "promise"}
{"text": "I'll loop in our support manager", "speaker": "me", "kind": "promise"}
{"text": "I will ask the billing team about it today", "speaker": "me", "kind": "promise"}
{"text": "I will set up a call with the billing team", "speaker": "me", "kind": "promise"}
{"text": "I will check with the billing team and get back to you", "speaker": "me", "kind": "promise"}
{"text": "I'll loop in the billing team", "speaker": "me", "kind": "promise"}
{"text": "I will ask our CTO about it today", "speaker": "me", "kind": "promise"}
{"text": "I will set up a call with our CTO", "speaker": "me", "kind": "promise"}
{"text": "I will check with our CTO and get back to you", "speaker": "me", "kind": "promise"}
{"text": "I'll loop in our CTO", "speaker": "me", "kind": "promise"}
{"text": "we'll arrange the credit note this week", "speaker": "me", "kind": "promise"}
{"text": "I'll sort out the credit note by Friday", "speaker": "me", "kind": "promise"}
{"text": "we'll arrange a new invoice this week", "speaker": "me", "kind": "promise"}
{"text": "I'll sort out a new invoice by Friday", "speaker": "me", "kind": "promise"}
{"text": "we'll arrange the data export this week", "speaker": "me", "kind": "promise"}
{"text": "I'll sort out the data export by Friday", "speaker": "me", "kind": "promise"}
{"text": "we'll arrange the trial extension this week", "speaker": "me", "kind": "promise"}
{"text": "I'll sort out the trial extension by Friday", "speaker": "me", "kind": "promise"}
{"text": "we'll arrange a follow up email this week", "speaker": "me", "kind": "promise"}
{"text": "I'll sort out a follow up email by Friday", "speaker": "me", "kind": "promise"}
{"text": "I will walk your admins through the settings", "speaker": "me", "kind": "promise"}
{"text": "I'll write up the steps for the SSO setup", "speaker": "me", "kind": "promise"}
{"text": "let me confirm the renewal date with finance", "speaker": "me", "kind": "promise"}
{"text": "I will share a timeline for the fix", "speaker": "me", "kind": "promise"}
{"text": "let me send the recording of this call", "speaker": "me", "kind": "promise"}
{"text": "I'll check the contract for the uptime clause", "speaker": "me", "kind": "promise"}
{"text": "I will raise the refund with our finance team", "speaker": "me", "kind": "promise"}
{"text": "let me get you the list of subprocessors", "speaker": "me", "kind": "promise"}
{"text": "I'll confirm the seat count in writing", "speaker": "me", "kind": "promise"}
{"text": "we will update the status page", "speaker": "me", "kind": "promise"}
{"text": "good morning", "speaker": "them", "kind": "none"}
{"text": "can you give me a second", "speaker": "me", "kind": "none"}
{"text": "can I grab a coffee first", "speaker": "them", "kind": "none"}
{"text": "I will be quick", "speaker": "me", "kind": "none"}
{"text": "will you be at the summit", "speaker": "them", "kind": "none"}
{"text": "what a day", "speaker": "me", "kind": "none"}
{"text": "what a week", "speaker": "them", "kind": "none"}
{"text": "could you hear me before", "speaker": "me", "kind": "none"}
{"text": "could you repeat that", "speaker": "them", "kind": "none"}
{"text": "I'll just grab my notes", "speaker": "me", "kind": "none"}
{"text": "I will be right back", "speaker": "them", "kind": "none"}
{"text": "is it lunch time there", "speaker": "me", "kind": "none"}
{"text": "did you get my email", "speaker": "them", "kind": "none"}
{"text": "are you still there", "speaker": "me", "kind": "none"}
{"text": "it's late here", "speaker": "them", "kind": "none"}
{"text": "lovely", "speaker": "me", "kind": "none"}
{"text": "we just had lunch", "speaker": "them", "kind": "none"}
{"text": "I'm sorry, go on", "speaker": "me", "kind": "none"}
{"text": "thanks, that's it from us", "speaker": "them", "kind": "none"}
{"text": "let me turn my camera on", "speaker": "me", "kind": "none"}
{"text": "I will let my colleague introduce herself", "speaker": "them", "kind": "none"}
{"text": "how's the family", "speaker": "me", "kind": "none"}
{"text": "quick intro from my side", "speaker": "them", "kind": "none"}
{"text": "I will see you at the summit", "speaker": "me", "kind": "none"}
{"text": "Maria says hello", "speaker": "them", "kind": "none"}
{"text": "oh really", "speaker": "me", "kind": "none"}
{"text": "we should do this in person", "speaker": "them", "kind": "none"}
{"text": "we're almost done", "speaker": "me", "kind": "none"}
{"text": "I have another call after this", "speaker": "them", "kind": "none"}
{"text": "thanks for joining", "speaker": "me", "kind": "none"}
{"text": "let me close the door", "speaker": "them", "kind": "none"}
{"text": "did you have lunch yet", "speaker": "me", "kind": "none"}
{"text": "can you see me now", "speaker": "them", "kind": "none"}
{"text": "I'll pass you back", "speaker": "me", "kind": "none"}
{"text": "good evening", "speaker": "them", "kind": "none"}
{"text": "have a lovely weekend", "speaker": "me", "kind": "none"}
{"text": "how long have you been there", "speaker": "them", "kind": "none"}
{"text": "that's so true", "speaker": "me", "kind": "none"}
{"text": "thanks for having us", "speaker": "them", "kind": "none"}
{"text": "let me catch up on my notes", "speaker": "me", "kind": "none"}
{"text": "can you hear me okay", "speaker": "them", "kind": "none"}
{"text": "good stuff", "speaker": "me", "kind": "none"}
{"text": "sorry I was on mute", "speaker": "them", "kind": "none"}
{"text": "ha, fair point", "speaker": "me", "kind": "none"}
{"text": "let's get started", "speaker": "them", "kind": "none"}
{"text": "it's been a while", "speaker": "me", "kind": "none"}
{"text": "that makes sense", "speaker": "them", "kind": "none"}
{"text": "that was fast", "speaker": "me", "kind": "none"}
{"text": "sounds good to me", "speaker": "them", "kind": "none"}
{"text": "I'm glad to hear that", "speaker": "me", "kind": "none"}
{"text": "I'm fine thanks", "speaker": "them", "kind": "none"}
{"text": "sorry, my internet dropped", "speaker": "me", "kind": "none"}
{"text": "we have a hard stop at three", "speaker": "them", "kind": "none"}
{"text": "no rush", "speaker": "me", "kind": "none"}
{"text": "can you share your screen", "speaker": "them", "kind": "none"}
{"text": "see you on Tuesday", "speaker": "me", "kind": "none"}
{"text": "one second please", "speaker": "them", "kind": "none"}
{"text": "enjoy the holiday", "speaker": "me", "kind": "none"}
{"text": "I think that's everything", "speaker": "them", "kind": "none"}
{"text": "hi there", "speaker": "me", "kind": "none"}
{"text": "nice to meet you", "speaker": "them", "kind": "none"}
{"text": "great to see you", "speaker": "me", "kind": "none"}
{"text": "the weather is great here", "speaker": "them", "kind": "none"}
{"text": "can you say that again", "speaker": "me", "kind": "none"}
{"text": "yes exactly", "speaker": "them", "kind": "none"}
{"text": "I'm here", "speaker": "me", "kind": "none"}
{"text": "okay", "speaker": "them", "kind": "none"}
{"text": "yeah", "speaker": "me", "kind": "none"}
{"text": "talk soon", "speaker": "them", "kind": "none"}
{"text": "makes sense", "speaker": "me", "kind": "none"}
{"text": "how was your weekend", "speaker": "them", "kind": "none"}
{"text": "thanks", "speaker": "me", "kind": "none"}
{"text": "let me just finish this thought", "speaker": "them", "kind": "none"}
{"text": "good question", "speaker": "me", "kind": "none"}
{"text": "right", "speaker": "them", "kind": "none"}
{"text": "mm hmm", "speaker": "me", "kind": "none"}
{"text": "give me a moment", "speaker": "them", "kind": "none"}
{"text": "understood", "speaker": "me", "kind": "none"}
{"text": "we can skip that for now", "speaker": "them", "kind": "none"}
{"text": "let me mute for a second", "speaker": "me", "kind": "none"}
{"text": "got it", "speaker": "them", "kind": "none"}
{"text": "I see", "speaker": "me", "kind": "none"}
{"text": "that's fair", "speaker": "them", "kind": "none"}
{"text": "bye for now", "speaker": "me", "kind": "none"}
{"text": "hi everyone", "speaker": "them", "kind": "none"}
{"text": "that's great news", "speaker": "me", "kind": "none"}
{"text": "can everyone see my screen", "speaker": "them", "kind": "none"}
{"text": "okay got it", "speaker": "me", "kind": "none"}
{"text": "I'll be quick", "speaker": "them", "kind": "none"}
{"text": "hello", "speaker": "me", "kind": "none"}
{"text": "hang on", "speaker": "them", "kind": "none"}
{"text": "sorry go ahead", "speaker": "me", "kind": "none"}
{"text": "perfect", "speaker": "them", "kind": "none"}
{"text": "you're right", "speaker": "me", "kind": "none"}
{"text": "thanks again", "speaker": "them", "kind": "none"}
{"text": "no problem", "speaker": "me", "kind": "none"}
{"text": "sorry about the noise", "speaker": "them", "kind": "none"}
{"text": "let's keep going", "speaker": "me", "kind": "none"}
{"text": "no worries", "speaker": "them", "kind": "none"}
{"text": "I'll let you go", "speaker": "me", "kind": "none"}
{"text": "did you have a good trip", "speaker": "them", "kind": "none"}
{"text": "did you see the match last night", "speaker": "me", "kind": "none"}
{"text": "where are you calling from", "speaker": "them", "kind": "none"}
{"text": "interesting", "speaker": "me", "kind": "none"}
{"text": "absolutely", "speaker": "them", "kind": "none"}
{"text": "fair enough", "speaker": "me", "kind": "none"}
{"text": "is it raining there too", "speaker": "them", "kind": "none"}
{"text": "let me take a note", "speaker": "me", "kind": "none"}
{"text": "thanks for the update", "speaker": "them", "kind": "none"}
{"text": "cool", "speaker": "me", "kind": "none"}
{"text": "that's helpful", "speaker": "them", "kind": "none"}
{"text": "how are things on your side", "speaker": "me", "kind": "none"}
{"text": "let me think about it", "speaker": "them", "kind": "none"}
{"text": "I appreciate it", "speaker": "me", "kind": "none"}
{"text": "I'm back", "speaker": "them", "kind": "none"}
{"text": "welcome back", "speaker": "me", "kind": "none"}
{"text": "I will keep an eye on the clock", "speaker": "them", "kind": "none"}
{"text": "sounds like a plan", "speaker": "me", "kind": "none"}
{"text": "you cut out for a second", "speaker": "them", "kind": "none"}
{"text": "enjoy the rest of your day", "speaker": "me", "kind": "none"}
{"text": "shall we wrap up", "speaker": "them", "kind": "none"}
{"text": "wonderful", "speaker": "me", "kind": "none"}
{"text": "sure", "speaker": "them", "kind": "none"}
{"text": "I hear you", "speaker": "me", "kind": "none"}
{"text": "of course", "speaker": "them", "kind": "none"}
{"text": "that's a separate conversation", "speaker": "me", "kind": "none"}
{"text": "alright", "speaker": "them", "kind": "none"}
{"text": "please continue", "speaker": "me", "kind": "none"}
{"text": "the coffee here is terrible", "speaker": "them", "kind": "none"}
{"text": "it's been a busy week", "speaker": "me", "kind": "none"}
{"text": "happy Friday", "speaker": "them", "kind": "none"}
{"text": "where were we", "speaker": "me", "kind": "none"}
{"text": "see you next week", "speaker": "them", "kind": "none"}
{"text": "happy Monday", "speaker": "me", "kind": "none"}
{"text": "have a good one", "speaker": "them", "kind": "none"}
{"text": "I love that idea", "speaker": "me", "kind": "none"}
{"text": "how is the team doing", "speaker": "them", "kind": "none"}
{"text": "thanks for your time", "speaker": "me", "kind": "none"}
{"text": "are you in the office today", "speaker": "them", "kind": "none"}
{"text": "good afternoon", "speaker": "me", "kind": "none"}
{"text": "how was the conference", "speaker": "them", "kind": "none"}
{"text": "let's pick this up next time", "speaker": "me", "kind": "none"}
{"text": "is it sunny there", "speaker": "them", "kind": "none"}
{"text": "nice", "speaker": "me", "kind": "none"}
{"text": "did you get some rest", "speaker": "them", "kind": "none"}
{"text": "I'm not sure", "speaker": "me", "kind": "none"}
{"text": "how is the new house", "speaker": "them", "kind": "none"}
{"text": "can I jump in", "speaker": "me", "kind": "none"}
{"text": "are you travelling this week", "speaker": "them", "kind": "none"}
{"text": "that's all from me", "speaker": "me", "kind": "none"}
{"text": "was the flight okay", "speaker": "them", "kind": "none"}
{"text": "congrats on the launch", "speaker": "me", "kind": "none"}
{"text": "how was the holiday", "speaker": "them", "kind": "none"}
{"text": "take care", "speaker": "me", "kind": "none"}
{"text": "is your internet stable", "speaker": "them", "kind": "none"}
{"text": "morning", "speaker": "me", "kind": "none"}
{"text": "let's move to the next topic", "speaker": "them", "kind": "none"}
{"text": "ok cool", "speaker": "me", "kind": "none"}
{"text": "we are a bit over time", "speaker": "them", "kind": "none"}
{"text": "great, thanks", "speaker": "me", "kind": "none"}
{"text": "can we stop here", "speaker": "them", "kind": "none"}
{"text": "totally", "speaker": "me", "kind": "none"}
{"text": "let's take five minutes", "speaker": "them", "kind": "none"}
{"text": "I agree", "speaker": "me", "kind": "none"}
{"text": "I need to drop at half past", "speaker": "them", "kind": "none"}
{"text": "oh nice", "speaker": "me", "kind": "none"}
{"text": "who else is joining", "speaker": "them", "kind": "none"}
{"text": "no, that's fine", "speaker": "me", "kind": "none"}
{"text": "we can start in a minute", "speaker": "them", "kind": "none"}
{"text": "sure, go ahead", "speaker": "me", "kind": "none"}
{"text": "let's wait for Anna", "speaker": "them", "kind": "none"}
{"text": "right, okay", "speaker": "me", "kind": "none"}
{"text": "is Tom joining today", "speaker": "them", "kind": "none"}
{"text": "thanks for explaining", "speaker": "me", "kind": "none"}
{"text": "shall we start", "speaker": "them", "kind": "none"}
{"text": "good to know", "speaker": "me", "kind": "none"}
{"text": "thank you so much", "speaker": "them", "kind": "none"}
{"text": "all good", "speaker": "me", "kind": "none"}
{"text": "that works for me", "speaker": "them", "kind": "none"}
{"text": "yes please", "speaker": "me", "kind": "none"}
{"text": "okay perfect", "speaker": "them", "kind": "none"}
{"text": "okay perfect", "speaker": "me", "kind": "none"}
{"text": "yes please", "speaker": "them", "kind": "none"}
{"text": "that works for me", "speaker": "me", "kind": "none"}
{"text": "all good", "speaker": "them", "kind": "none"}
{"text": "thank you so much", "speaker": "me", "kind": "none"}
{"text": "good to know", "speaker": "them", "kind": "none"}
{"text": "how is the weather in Paris", "speaker": "me", "kind": "none"}
{"text": "thanks for explaining", "speaker": "them", "kind": "none"}
{"text": "how is your new role", "speaker": "me", "kind": "none"}
{"text": "right, okay", "speaker": "them", "kind": "none"}
{"text": "how is everyone at home", "speaker": "me", "kind": "none"}
{"text": "sure, go ahead", "speaker": "them", "kind": "none"}
{"text": "let's regroup next week", "speaker": "me", "kind": "none"}
{"text": "no, that's fine", "speaker": "them", "kind": "none"}
{"text": "let's check the time", "speaker": "me", "kind": "none"}
{"text": "oh nice", "speaker": "them", "kind": "none"}
{"text": "let's start with updates", "speaker": "me", "kind": "none"}
{"text": "I agree", "speaker": "them", "kind": "none"}
{"text": "let's save that for later", "speaker": "me", "kind": "none"}
)seed";

}  // namespace

// Hands out a view of the literal without copying or parsing it. String literals have static
// storage, so the view stays valid for the whole run and callers may keep it. The entries are not
// checked here; a malformed one shows up only when the text is passed to parse_examples, which
// then fails for the entire text and not just for that entry.
std::string_view seed_examples_text() { return kSeedText; }

}  // namespace korvel
